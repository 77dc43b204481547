// The desktop application: one GTK window "main" whose web view shows the embedded page, with
// the command surface behind it. Call from the process's main thread only.
#pragma once

namespace desktop {

// Starts the application and runs its event loop until the window closes. Returns the exit
// status: 0 after a normal close, 101 when start-up fails (a message is on standard error).
int run(int argc, char** argv);

}  // namespace desktop
