// The terminal the command line writes to.
#pragma once

// Sets up standard output and error for the command line: bytes go out as
// written (UTF-8, "\n" line ends, on every system), and a Windows console
// shows UTF-8 and takes the escape sequences the progress bar redraws with.
void PrepareConsole();

// Whether standard error is a terminal that the progress bar may draw on.
bool ErrorIsTerminal();
