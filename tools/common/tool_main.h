#pragma once
// The first call in the main() of each command-line tool.
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

#include "platform/process.h"

namespace orvane::tools {

// The tool's arguments (argv[0] included) as UTF-8 text, so that a file name outside the ANSI code
// page still reaches the tool on Windows (its narrow argv has lost those characters). Also puts
// standard input, output and error in binary mode there: what the tools read and print is UTF-8
// with the line ends they write themselves, byte for byte as on other systems (text mode would
// turn the CR LF of a configuration into CR CR LF, and stop reading standard input at a Ctrl-Z byte).
inline std::vector<std::string> tool_arguments(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  return utf8_arguments(argc, argv);
}

}  // namespace orvane::tools
