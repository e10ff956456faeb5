// A second program for the log tests: logs a burst of lines and then leaves the way its argument
// says ("return" from main, "exit", "abort", "segv"), its last line logged just before.

#include <signal.h>

#include <cstdlib>
#include <string>

#include "engine/platform/Log.h"

int main(int argc, char** argv) {
  const std::string way = argc > 1 ? argv[1] : "return";
  for (int i = 0; i < 200; ++i) tolvane::LogFormat("line %d", i);
  tolvane::LogFormat("last line before %s", way.c_str());
  if (way == "exit") std::exit(3);
  if (way == "abort") std::abort();
  if (way == "segv") ::raise(SIGSEGV);
  return 0;
}
