#include "agent/startup.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  return ostrel::runProgram(ostrel::platform::startProcess(argc, argv));
}
