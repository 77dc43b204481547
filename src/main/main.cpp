// Entry point of quillane-plen: assembles the desktop shell and hands it the main thread.
#include "desktop/app.h"

int main(int argc, char** argv) { return desktop::run(argc, argv); }
