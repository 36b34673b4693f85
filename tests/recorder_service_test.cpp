// quillo-recorder run by its systemd user service, under a user manager of the test's own: a
// restart or a stop of the service ends the recorder, never the server that keeps the clipboard.
#include "tests/recorder_fixture.h"

namespace {

class RecorderServiceTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* program : {"systemd", "systemctl", "unshare"})
      if (findProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "the user manager needs a mount namespace of its own, which takes root";
    // The service as installed, but for the recorder this build made, the test's display and
    // directories, and the log in the fixture's file.
    const std::string units = root + "/config/systemd/user";
    std::filesystem::create_directories(units + "/quillo-recorder.service.d");
    std::filesystem::copy_file(std::string(QUILLO_SOURCE_DIR) + "/quillo_recorder/quillo-recorder.service",
                               units + "/quillo-recorder.service");
    logPath = root + "/recorder.log";
    std::ofstream dropIn(units + "/quillo-recorder.service.d/test.conf");
    dropIn << "[Service]\nExecStart=\nExecStart=" << QUILLO_RECORDER_BINARY << "\nStandardOutput=null\n"
           << "StandardError=append:" << logPath << "\n";
    for (const std::string& variable : environment()) dropIn << "Environment=\"" << variable << "\"\n";
    dropIn.close();
    // A container's init is not systemd, and a user manager refuses to start where
    // /run/systemd/system says none booted the machine: in a mount namespace of the manager's
    // own, it does.
    managerDir = root + "/manager";
    mkdir(managerDir.c_str(), 0700);
    manager = startProgram(findProgram("unshare"),
                           {"-m", "/bin/sh", "-c",
                            "mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec \"$0\" --user",
                            findProgram("systemd")},
                           {pathVariable(), "HOME=" + root, "XDG_RUNTIME_DIR=" + managerDir,
                            "XDG_CONFIG_HOME=" + root + "/config", "SYSTEMD_LOG_TARGET=console"},
                           -1);
    if (!eventually([&] { return std::filesystem::exists(managerDir + "/systemd/private") || !running(manager); }) ||
        !running(manager))
      GTEST_SKIP() << "a systemd user manager cannot run here";
  }

  void TearDown() override {
    // The manager stops the service as it ends; what the service left running is the test's then.
    stopProcess(manager);
    RecorderTest::TearDown();
  }

  Outcome systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"--user"};
    command.insert(command.end(), args.begin(), args.end());
    return runProgram(findProgram("systemctl"), command, {}, {pathVariable(), "XDG_RUNTIME_DIR=" + managerDir});
  }

  pid_t mainPid() { return std::stoi("0" + systemctl({"show", "-p", "MainPID", "--value", "quillo-recorder"}).out); }

  // Every process the manager's services left or run, the recorder among them.
  std::vector<pid_t> underManager() {
    std::vector<pid_t> tree = processTree(manager);
    if (!tree.empty()) tree.erase(tree.begin());
    return tree;
  }

  // Starts (or restarts) the service and waits until its recorder watches the display.
  void serviceDoes(const std::string& action) {
    const size_t started = occurrences(log(), "recording ");
    const Outcome outcome = systemctl({action, "quillo-recorder"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_TRUE(eventually([&] { return occurrences(log(), "recording ") > started; })) << log();
  }

  pid_t manager = -1;
  std::string managerDir;
};

TEST_P(RecorderServiceTest, ARestartOrAStopOfTheServiceLeavesTheKeptClipboardServing) {
  const std::string text = "kept across a restart";
  const std::string type = x11() ? "UTF8_STRING" : "text/plain";
  serviceDoes("start");
  copyText(text);
  expectRecorded(text);
  killOwner();
  EXPECT_TRUE(eventually([&] { return paste(type).out == text; })) << log();
  std::vector<pid_t> kept;
  EXPECT_TRUE(eventually([&] {
    kept = underManager();
    std::erase(kept, mainPid());
    return kept.size() == 1;
  })) << log();
  ASSERT_EQ(kept.size(), 1u);
  const pid_t first = mainPid();
  serviceDoes("restart");
  EXPECT_NE(mainPid(), first);
  EXPECT_TRUE(running(kept[0])) << log();
  EXPECT_EQ(paste(type).out, text);
  // Stopped, the service leaves the kept server alone running, and nothing else of the recorder's.
  ASSERT_EQ(systemctl({"stop", "quillo-recorder"}).status, 0);
  EXPECT_TRUE(eventually([&] { return underManager() == kept; })) << log();
  EXPECT_EQ(paste(type).out, text);
  EXPECT_EQ(occurrences(log(), "quillo-recorder: the owner of the clipboard went away"), 1u) << log();
}

// A reload of the service is the recorder reading its settings again, the same process on.
TEST_P(RecorderServiceTest, AReloadReadsTheSettingsAgain) {
  serviceDoes("start");
  const pid_t pid = mainPid();
  copyText("before the reload");
  expectRecorded("before the reload");
  ASSERT_EQ(systemctl({"reload", "quillo-recorder"}).status, 0) << log();
  expectLogged("quillo-recorder: read the settings again");
  EXPECT_EQ(mainPid(), pid);
  copyText("after the reload");
  expectRecorded("after the reload");
}

INSTANTIATE_TEST_SUITE_P(Displays, RecorderServiceTest, ::testing::Values(Backend::x11, Backend::wayland),
                         [](const auto& info) { return info.param == Backend::x11 ? "X11" : "Wayland"; });

}  // namespace
