#include "jobs/job_directory.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

TEST(ScriptFile, PowerShellScriptsCarryOneByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* shell;
    std::string script;
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"powershell", "Write-Output 'C:\\Users\\J\xC3\xA9r\xC3\xB4me'\r\n", "execute.ps1",
       bom + "Write-Output 'C:\\Users\\J\xC3\xA9r\xC3\xB4me'\r\n"},
      {"powershell", "", "execute.ps1", bom},
      {"powershell", bom + "already\n", "execute.ps1", bom + "already\n"},
      {"PowerShell", "echo J\xC3\xA9r\xC3\xB4me\n", "execute.cmd", "echo J\xC3\xA9r\xC3\xB4me\n"},
      {"cmd", bom + "echo x\n", "execute.cmd", bom + "echo x\n"},
      {"", "echo x", "execute.cmd", "echo x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scriptFileName(c.shell), c.name) << c.shell;
    EXPECT_EQ(scriptFileBytes(c.shell, c.script), c.bytes) << c.shell << " " << c.script;
  }
}

}  // namespace
}  // namespace ostrel
