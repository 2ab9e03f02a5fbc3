// vardel: device connectivity monitor of the smart-home hub.
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  // Placeholder entry point until the service shell is wired: accepts -c DIR and help.
  const char* usage = "Usage of vardel:\n  -c string\n    \tConfiguration directory.\n";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    if ((a == "-c" || a == "--c") && i + 1 < argc) {
      ++i;
      continue;
    }
    if (a.rfind("-c=", 0) == 0 || a.rfind("--c=", 0) == 0) continue;
    std::fputs(usage, stderr);
    return 2;
  }
  return 0;
}
