// vardel: device connectivity monitor of the smart-home hub.
#include "framework/bootstrap/command_line.h"
#include "src/cmd/root.h"

int main(int argc, char** argv) {
  framework::bootstrap::SetArgs(argc, argv);
  // Help ends the process with 0, a malformed command line with 2.
  if (auto status = framework::bootstrap::ParseArgs()) return *status;
  vardel::cmd::Execute();
  return 0;
}
