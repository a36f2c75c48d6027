/*
 * Starts the command-line flasher as a child process and checks what a caller sees: the exit
 * status, standard output and standard error. Tables of cases feed the parameterised suites for
 * bad usage, output options, signals and simulated devices, while plain tests cover the manual,
 * the JSON result and a Dante update. A test first sets up a FlashFolder, puts its path into the
 * arguments and then starts the program. Most runs go through run_program, which waits for the
 * exit; tests that send a signal or set the environment hold the ChildProcess themselves. The exit
 * statuses checked are 0 for success, 1 for a failed run, 2 for bad usage and 3 for a cancelled
 * run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/flashers/dante/dante_module.hpp"
#include "tests/flashers/cli/flash_program.hpp"
#include "tests/flashers/dante/tftp_rig.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/ports.hpp"
#include "korvex_version.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using flash_cli_test::ProgramOutcome;
using test_support::ChildProcess;

using flash_cli_test::sim_program;
// The path is joined from two adjacent literals, so the build must define KORVEX_BINARY_DIR as a
// quoted string.
const std::string real_program = KORVEX_BINARY_DIR "/korvex-flash";
// The simulating flasher at 50 ms a step, slow enough for a signal to arrive within a phase.
const std::string simulated_component = R"({"method": "simulated", "step_ms": 50, "connection": "uart-cli"})";
// The port is left out on purpose of the row DanteParameterMissing, which expects the complaint
// about "port". The verbose test searches the output for this password, so the two must change
// together.
const std::string bench_dante_connection =
    R"({"id": "dante-telnet-flash", "params": {"hostname": "127.0.0.1", "password": "s3cret-pw"}})";

// A folder with a firmware file and a connection file; removed afterwards.
class FlashFolder {
 public:
  FlashFolder() {
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before a child can read it.
    std::ofstream(path() / "firmware.bin") << "firmware";
    // The first line is a comment, which strict JSON does not allow. DanteParameterMissing reads
    // this file and expects a message about a parameter, so the program has to get past that line.
    std::ofstream(path() / "connection.json") << "// the Dante module on the bench\n" << bench_dante_connection;
  }

  // "%DIR%" in an argument becomes the folder.
  std::vector<std::string> expand(std::vector<std::string> args) const {
    // The arguments are a copy, so the constant table rows stay as they are. With the folder
    // /tmp/x, "%DIR%/firmware.bin" becomes "/tmp/x/firmware.bin"; an argument without the marker
    // comes back unchanged.
    for (std::string& arg : args) arg = std::regex_replace(arg, std::regex("%DIR%"), path().string());
    return args;
  }
  const fs::path& path() const { return m_dir.path(); }

 private:
  // Owns the folder. A test that starts a child itself declares its FlashFolder first, so the
  // folder is destroyed after the child object.
  tftp_test::TempDir m_dir;
};

// Blocks until the program ends, for at most 60 s. Without an exit status by then the outcome
// holds -1, which no test expects, so a hanging program fails its status check instead of blocking
// the suite.
ProgramOutcome run_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, {{}, {"KORVEX_SIM_SCENARIO"}, {}});
  const auto status = child.wait_exit(60s);
  return {status.value_or(-1), child.stdout_text(), child.stderr_text()};
}

struct OptionCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  // May hold "%DIR%". An empty text is found in any output, so for the help rows the status is the
  // check that counts.
  std::string err;  // found on standard error
  // Stands last with a default, so a row names a program only when it needs the real one.
  std::string program = sim_program;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would print the bytes of the row.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class KorvexFlashOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(KorvexFlashOptions, ExitStatusAndMessage) {
  const OptionCase& c = GetParam();
  FlashFolder folder;
  const ProgramOutcome outcome = run_program(c.program, folder.expand(c.args));
  EXPECT_EQ(outcome.status, c.status) << outcome.err;
  // The expected text is expanded with the same folder as the arguments, so a message that quotes
  // a path can be matched in full.
  EXPECT_NE(outcome.err.find(folder.expand({c.err}).front()), std::string::npos) << outcome.err;
  // Bad usage must also point to the help. A run that failed for another reason, status 1, is not
  // held to this.
  if (c.status == 2) {
    EXPECT_NE(outcome.err.find("korvex-flash --help"), std::string::npos);
  }
}

// The marker stands in for a path that does not exist yet: each test makes its own folder and
// expands the text then.
const std::string fw = "%DIR%/firmware.bin";
// An empty JSON object, which is enough for the simulated method. The braces are no placeholder;
// expand replaces nothing but "%DIR%".
const std::string conn = "--connection={}";
// Must stay below simulated_component, since constants of one file that are built at run time are
// initialised in the order they are written.
const std::string comp = "--component=" + simulated_component;

// FpgaChipMissing is the one row with status 1: its parameters are well formed, and the run fails
// because no chip is at location 9-9. The number 1e999 fits the JSON grammar but not a double, and
// must get the same answer as broken text. The second file of TwoFirmwareFiles does not exist, so
// the count has to be checked before the files are read. HelpShort leaves out the component and
// the firmware, yet help wins. Names become part of the test names and must be unique, made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, KorvexFlashOptions,
    ::testing::Values(
        OptionCase{"NoArguments", {}, 2, "korvex-flash: option --connection is missing\n"},
        OptionCase{"ComponentMissing", {conn, fw}, 2, "option --component is missing"},
        OptionCase{"FirmwareMissing", {conn, comp}, 2, "the firmware file is missing"},
        OptionCase{"TwoFirmwareFiles", {conn, comp, fw, fw + "2"}, 2, "only one firmware file"},
        OptionCase{"UnknownOption", {"--force", conn, comp, fw}, 2, "unknown option --force"},
        OptionCase{"OptionWithoutValue", {comp, fw, "--connection"}, 2, "option --connection needs a value"},
        OptionCase{"OptionTwice", {conn, conn, comp, fw}, 2, "option --connection is given twice"},
        OptionCase{"InvalidJson", {"--connection", "{\"id\": ", comp, fw}, 2, "--connection: not valid JSON"},
        OptionCase{"JsonNumberOutOfRange", {"--connection", R"({"timeout": 1e999})", comp, fw}, 2,
                   "--connection: not valid JSON"},
        OptionCase{"JsonNotAnObject", {conn, "--component", "[\"simulated\"]", fw}, 2,
                   "--component: a JSON object is needed, got array"},
        OptionCase{"JsonFileMissing", {"--connection", "@%DIR%/none.json", comp, fw}, 2,
                   "--connection: cannot read %DIR%/none.json: No such file or directory"},
        OptionCase{"JsonFileIsAFolder", {"--connection=@%DIR%", comp, fw}, 2, "Is a directory"},
        OptionCase{"FirmwareUnreadable", {conn, comp, "%DIR%/none.bin"}, 2,
                   "cannot read the firmware file %DIR%/none.bin: No such file or directory"},
        OptionCase{"FirmwareIsAFolder", {conn, comp, "%DIR%"}, 2, "Is a directory"},
        OptionCase{"DanteParameterMissing", {"--connection=@%DIR%/connection.json", "--component",
                                             R"({"method": "danteflasher"})", fw}, 2,
                   "korvex-flash: --connection: Connection \"dante-telnet-flash\": parameter \"port\" must be"},
        // Parameters are read before anything is built: a wrong one is bad usage naming the member.
        OptionCase{"UnknownMethod", {conn, "--component", R"({"method": "dummy"})", fw}, 2,
                   "korvex-flash: --component: No flasher is known for method \"dummy\""},
        OptionCase{"StepOfTheWrongType", {conn, "--component", R"({"method": "simulated", "step_ms": "slow"})", fw}, 2,
                   "korvex-flash: --component: "},
        OptionCase{"ParameterOfTheWrongType", {"--connection", R"({"id": "uart", "params": {"vid": "zero", "pid": 24592,
                   "interface": 2}})", "--component", R"({"method": "fpgaflasher"})", fw}, 2,
                   "korvex-flash: --connection: Connection \"uart\": parameter \"vid\" must be a number"},
        OptionCase{"DanteTimeoutAsANumber", {"--connection", R"({"params": {"hostname": "127.0.0.1", "port": 23,
                   "username": "root", "password": "pw", "tftp_port": 69, "timeout": 60000}})",
                   "--component", R"({"method": "danteflasher"})", fw}, 2, "parameter \"timeout\" must be"},
        OptionCase{"PortOutOfRange", {"--connection", R"({"params": {"hostname": "127.0.0.1", "port": 70000}})",
                   "--component", R"({"method": "danteflasher"})", fw}, 2, "parameter \"port\" must be"},
        OptionCase{"QuietWithAValue", {conn, comp, fw, "--quiet=yes"}, 2, "option --quiet takes no value"},
        OptionCase{"QuietAndVerbose", {conn, comp, fw, "--quiet", "--verbose"}, 2, "exclude each other"},
        OptionCase{"FpgaChipMissing", {"--connection", R"({"params": {"vid": 1027, "pid": 24592, "interface": 2,
                   "location": "9-9"}})", "--component", R"({"method": "fpgaflasher"})", fw}, 1, "korvex-flash: "},
        OptionCase{"Help", {"--help"}, 0, ""}, OptionCase{"HelpShort", {conn, "-h"}, 0, ""},
        OptionCase{"HelpOfTheRealProgram", {"--help"}, 0, "", real_program}),
    [](const auto& info) { return info.param.name; });

// The simulating flasher writes nothing and reports success: the installed program does not know
// it, and refuses it by name before anything runs, as it refuses any method it does not know.
TEST(KorvexFlashMethods, SimulatedIsKnownToTheSimProgramOnly) {
  FlashFolder folder;
  // Both programs get the same arguments, so a different outcome comes from the program itself.
  const std::vector<std::string> args =
      folder.expand({"--json", conn, R"(--component={"method": "simulated", "step_ms": 1})", fw});
  const ProgramOutcome sim = run_program(sim_program, args);
  EXPECT_EQ(sim.status, 0) << sim.err;
  EXPECT_NE(sim.err.find("Finished."), std::string::npos) << sim.err;

  const ProgramOutcome real = run_program(real_program, args);
  EXPECT_EQ(real.status, 2) << real.err;
  const std::string refusal = "korvex-flash: --component: No flasher is known for method \"simulated\"\n";
  // The refusal must be the first text on standard error, so nothing may be printed ahead of it.
  EXPECT_TRUE(real.err.starts_with(refusal)) << real.err;
  EXPECT_EQ(real.err.find("Downloading..."), std::string::npos) << real.err;
  const ProgramOutcome other =
      run_program(real_program, folder.expand({"--json", conn, R"(--component={"method": "dummy", "step_ms": 1})", fw}));
  // With the method name swapped, the two texts must be equal to the letter, so the real program
  // cannot give "simulated" a message of its own. Both runs use one folder, so a path in the text
  // is the same in both.
  EXPECT_EQ(std::regex_replace(real.err, std::regex("simulated"), "dummy"), other.err) << "the text of any unknown method";
  EXPECT_EQ(std::regex_replace(real.out, std::regex("simulated"), "dummy"), other.out);
}

// The examples of the manual, one command each, in the order dante, fpga, stm32, simulated (the
// last one of korvex-flash-sim).
std::vector<std::string> example_commands(const std::string& manual) {
  std::vector<std::string> commands;
  std::istringstream in(manual);
  // The match starts at the program name and runs to the end of the line, so indentation before a
  // command is dropped.
  const std::regex command("korvex-flash(-sim)? --connection.*");
  for (std::string line; std::getline(in, line);) {
    std::smatch found;
    // The second condition leaves out a synopsis line, which has the same beginning but shows the
    // placeholder "JSON|@FILE" instead of values.
    if (std::regex_search(line, found, command) && line.find("JSON|@FILE") == std::string::npos) {
      commands.push_back(found.str());
    }
  }
  return commands;
}

TEST(KorvexFlashManual, HelpShowsAnExampleForEachFlasherAndTheManPageHasThemToo) {
  const ProgramOutcome outcome = run_program(sim_program, {"--help"});
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  for (const char* heading : {"SYNOPSIS", "OPTIONS", "PROGRESS", "SIGNALS", "EXIT STATUS", "EXAMPLES"}) {
    EXPECT_NE(outcome.out.find(heading), std::string::npos) << heading;
  }
  const auto commands = example_commands(outcome.out);
  // An assertion that stops the test, because the loop below indexes the four commands and back()
  // needs at least one.
  ASSERT_EQ(commands.size(), 4u);
  const std::vector<std::string> methods{"danteflasher", "fpgaflasher", "stm32flasher", "simulated"};
  for (std::size_t i = 0; i < methods.size(); ++i) {
    EXPECT_NE(commands[i].find("\"method\": \"" + methods[i] + "\""), std::string::npos) << commands[i];
  }
  EXPECT_TRUE(commands.back().starts_with("korvex-flash-sim ")) << "the installed program has no simulating flasher";

  // The path starts from a directory fixed at build time, so the test does not depend on the
  // folder it is started in.
  std::ifstream page(KORVEX_TEST_SUPPORT_DIR "/../../packaging/man/korvex-flash.1");
  ASSERT_TRUE(page) << "man page missing";
  std::stringstream roff;
  roff << page.rdbuf();
  // The man page writes the commands with roff's escaped minus and backslash.
  const std::string text = std::regex_replace(std::regex_replace(roff.str(), std::regex(R"(\\-)"), "-"),
                                              std::regex(R"(\\e)"), "\\");
  // After the replacements above, roff's "\-\-connection" reads "--connection" and "\e" reads "\".
  // Each command must then appear character for character on one line of the page, so an example
  // changed in the help must be changed there too.
  for (const std::string& command : commands) EXPECT_NE(text.find(command), std::string::npos) << command;
}

// Waits until standard error holds the text; the progress lines are written there.
bool wait_for_stderr(ChildProcess& child, const std::string& text, std::chrono::milliseconds limit) {
  // The steady clock is not moved by changes of the system time, so the limit holds.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Searches all the text received so far, so a phase that has already passed counts as found. The
  // text is looked at before the deadline, which gives one more look after the last sleep.
  while (child.stderr_text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Shorter than one 50 ms step of the component used by the signal tests, so a phase is noticed
    // soon after it starts.
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(KorvexFlashRun, DummyRunLogsEachPhaseAndMasksThePasswordInTheDiagnostics) {
  FlashFolder folder;
  const ProgramOutcome outcome =
      run_program(sim_program, folder.expand({"--verbose", "--connection", "@%DIR%/connection.json", "--component",
                                              R"({"method": "simulated", "step_ms": 1})", fw}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;

  std::vector<std::string> lines;
  std::istringstream in(outcome.err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Stops here on empty output, since back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Finished.");
  const std::string expected_order[] = {"Downloading...", "Checking...", "Programming...", "DONE."};
  // Index of the phase still awaited. It moves on by one when a line starts with that phase, so
  // repeated lines and other text in between do no harm, but a phase that comes too early is not
  // counted. The lines Downloading, Downloading, Checking, Programming, DONE give 1, 1, 2, 3, 4.
  std::size_t next = 0;
  for (const std::string& line : lines) {
    // The bound is tested first: after "DONE." the index is 4, one past the last element.
    if (next < std::size(expected_order) && line.starts_with(expected_order[next])) ++next;
  }
  EXPECT_EQ(next, std::size(expected_order)) << outcome.err;
  // The final line shows 1000 per mille and 30 of 30. The spaces are part of the match, so new
  // column widths need a change here.
  EXPECT_NE(outcome.err.find("DONE.           1000\u2030       30/30"), std::string::npos);
  EXPECT_EQ(outcome.err.find('\r'), std::string::npos) << "no redrawn line into a pipe";

  // The member must still be printed, with the mask as its value; the next check makes sure that
  // the password itself is absent. The mask has eight characters, the password nine.
  EXPECT_NE(outcome.out.find(R"("password":"********")"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("s3cret-pw"), std::string::npos);
}

// What reaches standard output and standard error with the output options.
struct OutputCase {
  std::string name;
  std::vector<std::string> args;
  // Compared as a whole, unlike the fragments for standard error, so one extra newline fails the
  // row.
  std::string out;                 // standard output, exactly
  std::vector<std::string> in_err;  // found on standard error
  std::vector<std::string> not_in_err;
  std::string program = sim_program;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class KorvexFlashOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(KorvexFlashOutput, StandardStreams) {
  const OutputCase& c = GetParam();
  FlashFolder folder;
  const ProgramOutcome outcome = run_program(c.program, folder.expand(c.args));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, c.out);
  for (const std::string& text : c.in_err) EXPECT_NE(outcome.err.find(text), std::string::npos) << text << outcome.err;
  for (const std::string& text : c.not_in_err) EXPECT_EQ(outcome.err.find(text), std::string::npos) << text << outcome.err;
}

// Holds the option name as well as its value, so it is passed as a single argument. Steps of 1 ms
// keep these runs short.
const std::string quick_component = R"(--component={"method": "simulated", "step_ms": 1})";
const std::string version_text = std::string("korvex-flash ") + korvex_version + "\n";

// "Version" also requires that the program's name is absent from standard error, so the text may
// go to standard output alone. VersionAmongOtherOptions has no component, yet the version wins
// over the usage error. --quiet drops the progress lines but keeps the closing "Finished.".
INSTANTIATE_TEST_SUITE_P(
    Options, KorvexFlashOutput,
    ::testing::Values(
        OutputCase{"Version", {"--version"}, version_text, {}, {"korvex-flash"}},
        OutputCase{"VersionAmongOtherOptions", {conn, "--version", fw}, version_text, {}, {}},
        OutputCase{"VersionOfTheRealProgram", {"--version"}, version_text, {}, {}, real_program},
        // Without --verbose the diagnostics (the connection and component) stay off standard output.
        OutputCase{"DiagnosticsOnlyWhenVerbose", {conn, quick_component, fw}, "", {"DONE.", "Finished."}, {}},
        OutputCase{"QuietShowsNoProgress", {"--quiet", conn, quick_component, fw}, "", {"Finished."},
                   {"Downloading...", "DONE."}}),
    [](const auto& info) { return info.param.name; });

// A plain TEST that shares its name with the parameterised suite but not its fixture. GoogleTest
// registers the table under "Options/KorvexFlashOutput", so the two stay separate.
TEST(KorvexFlashOutput, VerboseWritesTheDiagnosticsAndProgressAsLines) {
  FlashFolder folder;
  const ProgramOutcome outcome = run_program(sim_program, folder.expand({"--verbose", conn, quick_component, fw}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The connection and then the component, each as compact JSON with two newlines before and two
  // after it, which makes four between them.
  EXPECT_EQ(outcome.out, "\n\n{}\n\n\n\n{\"method\":\"simulated\",\"step_ms\":1}\n\n");
  EXPECT_EQ(outcome.err.find('\r'), std::string::npos);
}

// The last line of standard output as JSON.
nlohmann::json result_of(const ProgramOutcome& outcome) {
  const std::string& out = outcome.out;
  EXPECT_TRUE(out.ends_with("\n")) << out;
  // Starts one character before the final newline to find the one that ends the previous line. For
  // "a\nb\n", of size 4, the search starts at 2 and finds 1, so "b\n" is parsed; the trailing
  // newline is white space to the parser. With a single line nothing is found and the text is
  // taken from 0. Empty output makes parse throw, which fails the test.
  const auto start = out.rfind('\n', out.size() - 2);
  return nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start + 1));
}

TEST(KorvexFlashJson, ResultLineOfEachOutcome) {
  FlashFolder folder;
  const std::string firmware = folder.expand({fw}).front();

  ProgramOutcome outcome = run_program(sim_program, folder.expand({"--json", conn, quick_component, fw}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  nlohmann::json result = result_of(outcome);
  // Parsing and dumping again must give the same bytes, which requires compact output with the
  // members in sorted order, as nlohmann::json writes them.
  EXPECT_EQ(outcome.out, result.dump() + "\n") << "the one line on standard output";
  EXPECT_EQ(result["status"], "finished");
  EXPECT_EQ(result["flasher"], "simulated");
  EXPECT_EQ(result["file"], firmware);
  EXPECT_TRUE(result["seconds"].is_number());
  EXPECT_GE(result["seconds"].get<double>(), 0.0);
  EXPECT_TRUE(result["error"].is_null());
  // Pins the set of members: a new one in the result line has to be added to the checks here.
  EXPECT_EQ(result.size(), 5u) << result;

  // Well-formed parameters for a device that is not there: the run itself fails, with status 1 and
  // "failed".
  outcome = run_program(sim_program, folder.expand({"--json", "--connection", R"({"params": {"vid": 1027, "pid": 24592,
      "interface": 2, "location": "9-9"}})", "--component", R"({"method": "fpgaflasher"})", fw}));
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  result = result_of(outcome);
  EXPECT_EQ(result["status"], "failed");
  EXPECT_EQ(result["flasher"], "fpgaflasher");
  // Must stop the test if it does not hold, since get<std::string>() throws on another type.
  ASSERT_TRUE(result["error"].is_string()) << result;
  EXPECT_NE(outcome.err.find("korvex-flash: " + result["error"].get<std::string>()), std::string::npos) << outcome.err;

  // An array where a number is needed is refused as bad usage, with status 2 and "usage", but the
  // result line is still written.
  outcome = run_program(sim_program, folder.expand({"--json", "--connection", R"({"params": {"vid": [1]}})",
                                                    "--component", R"({"method": "stm32flasher"})", fw}));
  EXPECT_EQ(outcome.status, 2) << outcome.err;
  result = result_of(outcome);
  EXPECT_EQ(result["status"], "usage");
  EXPECT_NE(result["error"].get<std::string>().find("parameter \"vid\""), std::string::npos) << result;
}

struct SignalCase {
  std::string name;
  int signo;
  std::string phase;  // sent once this state is on standard error
  int status;
  std::string notice;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class KorvexFlashSignal : public ::testing::TestWithParam<SignalCase> {};

// Starts the child directly, because run_program returns only after the exit, too late to send a
// signal.
TEST_P(KorvexFlashSignal, RequestsCancel) {
  const SignalCase& c = GetParam();
  FlashFolder folder;
  // Uses the component with 50 ms steps. With 1 ms steps the phase could be over before the signal
  // arrives.
  ChildProcess child(folder.expand({sim_program, conn, comp, fw}));
  ASSERT_TRUE(wait_for_stderr(child, c.phase, 30s)) << child.stderr_text();
  child.signal(c.signo);
  const auto status = child.wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  const std::string err = child.stderr_text();
  EXPECT_EQ(*status, c.status) << err;
  EXPECT_NE(err.find(c.notice), std::string::npos) << err;
  if (c.status == 3) {
    EXPECT_NE(err.find("CANCELLED."), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("Cancelled.\n")) << err;
    // A cancel accepted in an early phase must keep programming from starting at all.
    EXPECT_EQ(err.find("Programming..."), std::string::npos) << err;
  } else {
    EXPECT_TRUE(err.ends_with("Finished.\n")) << err;
  }
}

// A signal while downloading or checking ends the run with status 3. Once programming has begun,
// the program answers with a notice, carries on to the end and exits with 0.
INSTANTIATE_TEST_SUITE_P(
    Phases, KorvexFlashSignal,
    ::testing::Values(SignalCase{"InterruptInDownload", SIGINT, "Downloading...", 3, "Cancel requested, stopping"},
                      SignalCase{"TerminateInCheck", SIGTERM, "Checking...", 3, "Cancel requested, stopping"},
                      SignalCase{"InterruptInProgrammingFinishes", SIGINT, "Programming...", 0,
                                 "the flasher cannot stop now"}),
    [](const auto& info) { return info.param.name; });

// One chip at USB key 1-2.3: the FPGA board's SPI flash on interface A, an STM32 bootloader on B.
const nlohmann::json rig_scenario = nlohmann::json::parse(R"({"timing": false, "chips": [{
    "vid": "0x0403", "pid": "0x6010", "bus": 1, "ports": [2, 3],
    "interfaces": {"A": {"model": "spi-flash", "page_program_us": 0, "sector_erase_ms": 0, "chip_erase_ms": 0},
                   "B": {"model": "stm32"}}}]})");

struct DeviceCase {
  std::string name;
  std::string method;
  // 1 selects interface A in the rig's report and 2 selects B.
  int interface;
  std::vector<std::string> states;  // progress lines that must appear, in this order
  // Empty when the range lies directly under "device", as for the FPGA; "flash" for the STM32,
  // whose range is one level deeper.
  std::string report_member;        // of the interface's device report, its "end" checked
  std::string range_member;
  int range_end_offset;             // where the image starts in the device's address space
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class KorvexFlashDevices : public ::testing::TestWithParam<DeviceCase> {};

// The real flashers on the simulated rig: the image reaches the device and the progress reaches
// standard error, also while the STM32 client has the process's descriptors 1 and 2 redirected.
TEST_P(KorvexFlashDevices, WritesTheImageAndShowsItsProgress) {
  const DeviceCase& c = GetParam();
  FlashFolder folder;
  std::string image(3000, '\0');
  // The cast keeps the low eight bits: the bytes start 1, 14, 27, and byte 20 is 261 - 256 = 5. As
  // 13 is odd, 256 bytes in a row hold each value once.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + 1);
  std::ofstream(folder.path() / "image.bin", std::ios::binary) << image;
  std::ofstream(folder.path() / "rig.json") << rig_scenario.dump();
  // The location "1-2.3" is bus 1 with the ports 2 and 3 of the scenario; it must change along
  // with them.
  const nlohmann::json connection = {
      {"id", "uart"},
      {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", c.interface}, {"location", "1-2.3"}}}};
  const fs::path report_path = folder.path() / "report.json";

  ChildProcess child({sim_program, "--connection", connection.dump(), "--component",
                      nlohmann::json{{"method", c.method}}.dump(), (folder.path() / "image.bin").string()},
                     {{{"KORVEX_SIM_SCENARIO", (folder.path() / "rig.json").string()},
                       {"KORVEX_SIM_REPORT", report_path.string()}},
                      {},
                      {}});
  const auto status = child.wait_exit(120s);
  ASSERT_TRUE(status.has_value()) << child.stderr_text();
  const std::string err = child.stderr_text();
  ASSERT_EQ(*status, 0) << err;
  EXPECT_TRUE(err.ends_with("Finished.\n")) << err;
  // The added newline lets a state on the very first line be found too, as the search below wants
  // a newline before each state and so matches at line starts.
  const std::string lines = "\n" + err;
  std::size_t at = 0;
  for (const std::string& state : c.states) {
    // The search goes on from the previous match, which enforces the order. It does not step past
    // that match, so neighbouring states in a row must differ.
    at = lines.find("\n" + state, at);
    ASSERT_NE(at, std::string::npos) << state << " missing in\n" << err;
  }

  std::ifstream report_file(report_path);
  ASSERT_TRUE(report_file) << "no rig report";
  const nlohmann::json device = nlohmann::json::parse(report_file)
                                    .at("chips").at(0).at("interfaces").at(c.interface == 1 ? "A" : "B").at("device");
  // Leads to device.programmed_range for the FPGA and to device.flash.written_range for the STM32.
  // A missing member makes at() throw, which fails the test.
  const nlohmann::json range = c.report_member.empty() ? device.at(c.range_member)
                                                       : device.at(c.report_member).at(c.range_member);
  // The end is exclusive, one past the last byte written: 3000 for the FPGA, and 0x08000000 + 3000
  // = 0x08000BB8 for the STM32.
  EXPECT_EQ(range.at("end").get<long>(), c.range_end_offset + static_cast<long>(image.size())) << device.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Rig, KorvexFlashDevices,
    ::testing::Values(DeviceCase{"Fpga", "fpgaflasher", 1, {"Erasing...", "Programming...", "Verifying..."}, "",
                                 "programmed_range", 0},
                      DeviceCase{"Stm32", "stm32flasher", 2, {"Programming..."}, "flash", "written_range",
                                 0x08000000}),
    [](const auto& info) { return info.param.name; });

// A Dante module update from the command line, the connection read from a file: the module
// fetches the image from our TFTP server, the run ends with its last phase, and the module's
// password appears nowhere in what the tool printed.
TEST(KorvexFlashDante, ModuleUpdateWithTheConnectionInAFile) {
  dante_test::Module module({"--platform", "armv7", "--web-page", "3.12"});
  SKIP_WITHOUT(module);
  FlashFolder folder;
  const fs::path firmware = folder.path() / "module.dnt";
  tftp_test::write_pattern_file(firmware, 256 * 1024, 3);
  // A free port chosen at run time: the standard TFTP port 69 may be in use, and binding it
  // normally needs extra rights on Linux.
  const nlohmann::json connection = module.connection(test_support::free_udp_port(), "5000");
  // Replaces the connection file that FlashFolder wrote. The indented form spreads the JSON over
  // several lines, which the program must accept from a file.
  std::ofstream(folder.path() / "connection.json") << connection.dump(2);
  ChildProcess child({sim_program, "--verbose", "--connection", "@" + (folder.path() / "connection.json").string(), "--component",
                      R"({"method": "danteflasher", "connection": "dante-telnet-flash"})", firmware.string()});
  const auto status = child.wait_exit(120s);
  ASSERT_TRUE(status.has_value()) << child.stderr_text();
  const std::string err = child.stderr_text();
  EXPECT_EQ(*status, 0) << err;
  EXPECT_NE(err.find("Downloading..."), std::string::npos) << err;
  EXPECT_NE(err.find("Programming..."), std::string::npos) << err;
  // On armv7 the last state reported is Programming, not Done, so the closing line is what shows
  // the end of the run.
  EXPECT_TRUE(err.ends_with("Finished.\n")) << err;
  // Compares what the module received with the file itself, since exit status 0 alone does not
  // show that the content arrived intact.
  EXPECT_EQ(tftp_test::md5_of_file(module.received()), tftp_test::md5_of_file(firmware));
  // This check needs --verbose above: without it the connection is not printed and standard output
  // could not show the password in the first place.
  EXPECT_EQ(child.stdout_text().find("secret"), std::string::npos);
  EXPECT_EQ(err.find("secret"), std::string::npos);
}

}  // namespace
