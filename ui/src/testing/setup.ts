// Runs before every test file. waitFor and findBy* poll until what they wait for holds; their
// bound only ends a broken test, so it is long enough for a busy machine.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 30_000 });
