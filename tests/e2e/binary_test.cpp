// End-to-end tests of the real sitesrv binary. It always listens on port 8080, so each test
// runs it in a network namespace of its own (unshare -n, then lo up): tests can run in
// parallel and never meet another server on the machine.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ScriptResult {
  int exitStatus = -1;
  std::string output;
};

// Runs a bash script inside a fresh network namespace and collects its standard output.
ScriptResult runInNamespace(const std::string& script) {
  std::string command = "unshare -n bash -c 'ip link set lo up || exit 1; " + script + "' 2>&1";
  ScriptResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    result.output.append(chunk.data(), n);
  int status = ::pclose(pipe);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || std::system("unshare -n true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs root for unshare -n";
    }
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs curl";
    ASSERT_TRUE(fs::exists(SITESRV_BINARY)) << SITESRV_BINARY;
    char pattern[] = "/tmp/sitesrv-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "site/templates");
    fs::create_directories(dir_ / "site/static");
    std::ofstream(dir_ / "site/templates/robots.txt", std::ios::binary)
        << "User-agent: *\nDisallow:\n";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Shell text that starts the binary in the background with its output in out/err files,
  // then waits until it answers. The exec makes $pid the server itself, so that the test's
  // kill ends it rather than only the subshell around it. A server that exits or does not
  // answer within about 10 s ends the script at once with its output, so that the test fails
  // with the reason instead of running on against no server or a later one.
  std::string startServer(const std::string& name) const {
    std::string d = dir_.string();
    std::string out = d + "/" + name + ".out", err = d + "/" + name + ".err";
    return "(cd " + d + "/site && exec " SITESRV_BINARY " >" + out + " 2>" + err +
           ") & pid=$!; ready=0; for i in $(seq 200); do "
           "if curl -s -o /dev/null http://127.0.0.1:8080/robots.txt; then ready=1; break; fi; "
           "kill -0 $pid 2>/dev/null || break; sleep 0.05; done; "
           "if [ $ready = 0 ]; then echo \"server " +
           name +
           " did not start\"; "
           "echo \"stdout:\"; cat " +
           out + "; echo \"stderr:\"; cat " + err + "; kill $pid 2>/dev/null; exit 1; fi; ";
  }

  fs::path dir_;
};

TEST_F(BinaryTest, PrintsStartupLineAndServesRobotsToCurl) {
  ScriptResult r = runInNamespace(
      startServer("a") + "curl -sS -D - -o " + dir_.string() +
      "/body http://127.0.0.1:8080/robots.txt | grep -v ^Date:; "
      "curl -sS -g -o /dev/null -w \"%{http_code}\\n\" \"http://[::1]:8080/robots.txt\"; "
      "kill $pid; wait $pid 2>/dev/null; true");
  EXPECT_EQ(r.output,
            "HTTP/1.1 200 OK\r\n"
            "Content-Length: 24\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "200\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(readFile(dir_ / "body"), "User-agent: *\nDisallow:\n");
  EXPECT_EQ(readFile(dir_ / "a.out"), "listening on 8080\n");
  EXPECT_EQ(readFile(dir_ / "a.err"), "");
}

TEST_F(BinaryTest, ExitsWithStatusZeroAfterStartupLineWhenPortIsTaken) {
  std::string d = dir_.string();
  ScriptResult r = runInNamespace(
      startServer("first") + "cd " + d + "/site && " SITESRV_BINARY " >" + d + "/second.out 2>" +
      d + "/second.err; echo \"second exited $?\"; kill $pid; wait $pid 2>/dev/null; true");
  EXPECT_EQ(r.output, "second exited 0\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(readFile(dir_ / "second.out"), "listening on 8080\n");
  EXPECT_EQ(readFile(dir_ / "second.err"), "");
}

// Two descriptors to spare beyond the standard three: enough to load the program (and for the
// sanitizers' runtime), and for one worker's epoll instance and eventfd at most, leaving none
// for a second worker or for the listening socket. The process ends as when it cannot listen.
TEST_F(BinaryTest, ExitsWithStatusZeroAfterStartupLineWhenDescriptorsRunShort) {
  std::string d = dir_.string();
  // Descriptors the test inherited are closed first: the limit leaves free only numbers below it.
  ScriptResult r =
      runInNamespace("cd " + d + "/site && (exec >" + d + "/low.out 2>" + d +
                     "/low.err; for fd in $(seq 3 20); do eval \"exec $fd>&-\"; "
                     "done; ulimit -n 5; exec " SITESRV_BINARY "); echo \"exited $?\"");
  EXPECT_EQ(r.output, "exited 0\n");
  EXPECT_EQ(readFile(dir_ / "low.out"), "listening on 8080\n");
  EXPECT_EQ(readFile(dir_ / "low.err"), "");
}

}  // namespace
