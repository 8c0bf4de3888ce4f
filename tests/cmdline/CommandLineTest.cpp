/*
 * Pins how switches typed for the updater turn into a RunOptions and a ParseOutcome, which either
 * lets the run go on or stops it with a message box and an exit code. Two routes are driven. In
 * one, a raw string is joined into the working text and then parsed; in the other, a list of
 * arguments goes in and a value switch standing alone claims the next argument whole. Tables of
 * accepted input build an expected RunOptions and compare it with the real one as text, while
 * tables of refused input compare the box and the exit code. The smaller tests cover joining,
 * splitting and the usage text by themselves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/CommandLine.h"

namespace vlm {
namespace {

// Takes the single-string route. JoinArguments has to run first, because ParseCommandLine receives
// no text of its own and reads the working text that the join left in the options. The outcome
// goes out by reference so that a test can look at the options even after a stop.
RunOptions Parsed(const std::string& raw, ParseOutcome& outcome) {
    RunOptions options;
    JoinArguments(options, raw);
    outcome = ParseCommandLine(options);
    return options;
}

// Every field the parser writes, for readable comparison.
std::string Describe(const RunOptions& o) {
    std::ostringstream out;
    // The int casts make byte-sized fields print as numbers; streamed unchanged, a bus of 10 would
    // come out as a line feed. The working text strCmdLine is left out, so a row need not say what
    // remains of it after parsing.
    out << "S" << int(o.bSilent) << " T" << int(o.bLogFile) << " C" << int(o.bReScan) << " U" << int(o.bAllowUsbDevice)
        << " M" << int(o.bMPVersion) << " R" << int(o.bNoRebootMessage) << " L" << int(o.bLatestVersionWarning) << " V"
        << int(o.bVerify) << " O" << int(o.bOutputVersionText) << " P" << int(o.bAssignPciAddress) << "("
        << int(o.ucBus) << ":" << int(o.ucDevice) << ":" << int(o.ucFunction) << ") N" << int(o.bRootPortSearch)
        << "[" << o.ProductString() << "] I" << int(o.bLimitSsidSvid) << "[" << o.strSsidSvid << "] log["
        << o.strLogFileName << "] J" << int(o.bResultFile) << "[" << o.strResultFileName << "]";
    return out.str();
}

// Copies at most 259 characters and writes no terminator, since string_view::copy adds none. It
// therefore belongs on a fresh RunOptions, not on one that already holds a longer product string,
// whose tail would survive.
void SetProduct(RunOptions& o, std::string_view text) { text.copy(o.szProductString.data(), 259); }

// One command line that must parse without a stop. The callback edits a default RunOptions, so a
// field it does not touch is asserted to have kept its default.
struct GoOnCase {
    std::string raw;
    std::function<void(RunOptions&)> expect;
};

TEST(ParseCommandLine, SwitchesAndArguments) {
    // 300 characters exceed the 259 that SetProduct copies, so the row using this string checks
    // truncation. It is declared before the table because a lambda there captures it by reference.
    const std::string longProduct(300, 'x');
    // The rows also fix an order of reading. In "/T report.txt /V" the name keeps the "/V", so it
    // is taken while the flags still stand in the text. In "/I 1234/5678 /S" the value has lost
    // both the "/S" and the blank before it, so it is taken after them. For the same reason "/I
    // 1234/C0DE" becomes "12340DE": the "/C" is cut out of the middle as a switch.
    const GoOnCase cases[] = {
        {"", [](RunOptions&) {}},
        // every flag switch, both letter cases
        {"/S", [](RunOptions& o) { o.bSilent = 1; }},
        {"/s", [](RunOptions& o) { o.bSilent = 1; }},
        {"/O", [](RunOptions& o) { o.bOutputVersionText = 1; }},
        {"/o", [](RunOptions& o) { o.bOutputVersionText = 1; }},
        {"/U", [](RunOptions& o) { o.bAllowUsbDevice = 1; }},
        {"/u", [](RunOptions& o) { o.bAllowUsbDevice = 1; }},
        {"/M", [](RunOptions& o) { o.bMPVersion = 1; }},
        {"/m", [](RunOptions& o) { o.bMPVersion = 1; }},
        {"/R", [](RunOptions& o) { o.bNoRebootMessage = 1; }},
        {"/r", [](RunOptions& o) { o.bNoRebootMessage = 1; }},
        {"/C", [](RunOptions& o) { o.bReScan = 1; }},
        {"/c", [](RunOptions& o) { o.bReScan = 1; }},
        {"/L", [](RunOptions& o) { o.bLatestVersionWarning = 1; }},
        {"/l", [](RunOptions& o) { o.bLatestVersionWarning = 1; }},
        {"/V", [](RunOptions& o) { o.bVerify = 1; }},
        {"/v", [](RunOptions& o) { o.bVerify = 1; }},
        // delimiters: underscore, tab, line feed only separate
        {"/S_/V", [](RunOptions& o) { o.bSilent = o.bVerify = 1; }},
        {"/s /v", [](RunOptions& o) { o.bSilent = o.bVerify = 1; }},
        {"__/S\t\t/V\n", [](RunOptions& o) { o.bSilent = o.bVerify = 1; }},
        {"/O/U/M/R/C/S/L/V",
         [](RunOptions& o) {
             // Switches need no delimiter between them; eight glued together must each be found.
             o.bOutputVersionText = o.bAllowUsbDevice = o.bMPVersion = o.bNoRebootMessage = 1;
             o.bReScan = o.bSilent = o.bLatestVersionWarning = o.bVerify = 1;
         }},
        // plain substring search; unknown switches ignored
        {"/Scan", [](RunOptions& o) { o.bSilent = 1; }},
        {"/X", [](RunOptions&) {}},
        {"/S /X", [](RunOptions& o) { o.bSilent = 1; }},
        // /T takes the whole rest of the working text
        {"/T report.txt", [](RunOptions& o) { o.bLogFile = 1, o.strLogFileName = "report.txt"; }},
        {"/t report.txt", [](RunOptions& o) { o.bLogFile = 1, o.strLogFileName = "report.txt"; }},
        {"/T report.txt /V", [](RunOptions& o) { o.bLogFile = o.bVerify = 1, o.strLogFileName = "report.txt /V"; }},
        {"/S /T report.txt", [](RunOptions& o) { o.bSilent = o.bLogFile = 1, o.strLogFileName = "report.txt"; }},
        {"/Tmy_log.txt", [](RunOptions& o) { o.bLogFile = 1, o.strLogFileName = "mylog.txt"; }},
        {"/T\treport.txt", [](RunOptions& o) { o.bLogFile = 1, o.strLogFileName = "report.txt"; }},
        {"/T out.txt /P 1:2:3",
         [](RunOptions& o) {
             // The same characters serve twice here: the name runs to the end of the text, and /P
             // still reads 1:2:3 from inside that name.
             o.bLogFile = o.bAssignPciAddress = 1, o.strLogFileName = "out.txt /P 1:2:3";
             o.ucBus = 1, o.ucDevice = 2, o.ucFunction = 3;
         }},
        // /P forms
        {"/P 3:0:5", [](RunOptions& o) { o.bAssignPciAddress = 1, o.ucBus = 3, o.ucFunction = 5; }},
        {"/p 3:0:5", [](RunOptions& o) { o.bAssignPciAddress = 1, o.ucBus = 3, o.ucFunction = 5; }},
        {"/P3:0:5", [](RunOptions& o) { o.bAssignPciAddress = 1, o.ucBus = 3, o.ucFunction = 5; }},
        {"/P 3:5", [](RunOptions& o) { o.bAssignPciAddress = 1, o.ucBus = 3, o.ucFunction = 5; }},
        {"/P 3", [](RunOptions& o) { o.bAssignPciAddress = 1, o.ucFunction = 3; }},
        {"/P 300:1:1", [](RunOptions& o) { o.bAssignPciAddress = 1, o.ucBus = 44, o.ucDevice = 1, o.ucFunction = 1; }},
        {"/P 3:0:5 /S", [](RunOptions& o) { o.bSilent = o.bAssignPciAddress = 1, o.ucBus = 3, o.ucFunction = 5; }},
        {"/P 3:0:5 /X", [](RunOptions& o) { o.bAssignPciAddress = 1, o.ucBus = 3, o.ucFunction = 5; }},
        {"/P03:00.7", [](RunOptions& o) { o.bAssignPciAddress = 1, o.ucBus = 3, o.ucFunction = 7; }},
        {"/P 0000:0a:1f.1", [](RunOptions& o) { o.bAssignPciAddress = 1, o.ucBus = 10, o.ucDevice = 31, o.ucFunction = 1; }},
        // /N product string
        {"/NABC", [](RunOptions& o) { o.bRootPortSearch = 1, SetProduct(o, "ABC"); }},
        {"/nABC", [](RunOptions& o) { o.bRootPortSearch = 1, SetProduct(o, "ABC"); }},
        {"/NABC /S",
         [](RunOptions& o) { o.bRootPortSearch = o.bSilent = 1, SetProduct(o, "ABC"); }},
        {"/N My Board /V",
         [](RunOptions& o) { o.bRootPortSearch = o.bVerify = 1, SetProduct(o, "My Board"); }},
        {"/Nvendor_board", [](RunOptions& o) { o.bRootPortSearch = 1, SetProduct(o, "vendorboard"); }},
        // a leading slash alone does not cut: the product string is /S, which is then gone
        {"/N /S", [](RunOptions& o) { o.bRootPortSearch = 1, SetProduct(o, "/S"); }},
        // a leading slash with another one further on leaves the empty text
        {"/N /S /V", [](RunOptions& o) { o.bRootPortSearch = o.bSilent = o.bVerify = 1; }},
        {"/N" + longProduct,
         [&](RunOptions& o) { o.bRootPortSearch = 1, SetProduct(o, longProduct); }},
        // /I takes the rest; "/C" inside the value is the switch /C
        {"/I 1234/5678", [](RunOptions& o) { o.bLimitSsidSvid = 1, o.strSsidSvid = "1234/5678"; }},
        {"/i 1234/5678", [](RunOptions& o) { o.bLimitSsidSvid = 1, o.strSsidSvid = "1234/5678"; }},
        {"/I 1234/C0DE", [](RunOptions& o) { o.bLimitSsidSvid = o.bReScan = 1, o.strSsidSvid = "12340DE"; }},
        {"/I 1234/c0de", [](RunOptions& o) { o.bLimitSsidSvid = o.bReScan = 1, o.strSsidSvid = "12340de"; }},
        {"/S /I 1234/5678", [](RunOptions& o) { o.bSilent = o.bLimitSsidSvid = 1, o.strSsidSvid = "1234/5678"; }},
        {"/I 1234/5678 /S", [](RunOptions& o) { o.bSilent = o.bLimitSsidSvid = 1, o.strSsidSvid = "1234/5678"; }},
    };
    for (const auto& c : cases) {
        ParseOutcome outcome;
        const RunOptions actual = Parsed(c.raw, outcome);
        // A fresh object for each row, so nothing set by an earlier callback can leak into the
        // next comparison.
        RunOptions expected;
        c.expect(expected);
        EXPECT_FALSE(outcome.stop) << c.raw;
        // Comparing the two descriptions shows every parsed field in a single failure message,
        // including a flag that was set when it should not have been.
        EXPECT_EQ(Describe(actual), Describe(expected)) << "command line: " << c.raw;
        // The last slot must stay null even for the 300-character product; otherwise code reading
        // the buffer as a C string would run past its end.
        EXPECT_EQ(actual.szProductString[259], '\0') << c.raw;
    }
}

// One command line that must stop the run, with everything the user and the calling process get to
// see of it.
struct StopCase {
    const char* raw;
    std::string text;
    std::string caption;
    BoxOwner owner;
    // The signed code as the parser returns it, before it is narrowed for the operating system.
    ResultCode code;
    // The low byte of the code: -10 is 0xF6, which gives 246, and -1 is 0xFF, which gives 255.
    int processExit;
};

TEST(ParseCommandLine, StopOutcomes) {
    // Taken from the builder itself, so these rows only prove that the usage text is the one
    // shown; its wording is pinned in the BuildUsageText test.
    const std::string usage = BuildUsageText();
    // The comparison is exact. This text and the PCI one end in a blank, while the other two end
    // in a carriage return and line feed.
    const std::string product = "Please Input product string!!! ";
    const std::string logName = "Please Input Log file name!!\r\n";
    const std::string ssid = "Please Input SSID/SVID!!\r\n";
    const std::string pci = "Please Input PCI Address Parameter Bus:Device:Function!!! ";
    // Rows with two switches fix which one decides: "/?/T" shows the usage and not the missing log
    // name, and "/I /N" asks for the product string and not for the SSID. The missing SSID is also
    // the only stop here with code -1.
    const StopCase cases[] = {
        {"/?", usage, "VLM318FWUpdate", BoxOwner::Application, -10, 246},
        {"/S /? /V", usage, "VLM318FWUpdate", BoxOwner::Application, -10, 246},
        {"/?/T", usage, "VLM318FWUpdate", BoxOwner::Application, -10, 246},
        {"/I /?", usage, "VLM318FWUpdate", BoxOwner::Application, -10, 246},
        {"/N", product, "Error", BoxOwner::Window, -10, 246},
        {"/n   ", product, "Error", BoxOwner::Window, -10, 246},
        {"/I /N", product, "Error", BoxOwner::Window, -10, 246},
        {"/T", logName, "VLM318FWUpdate", BoxOwner::Application, -10, 246},
        {"/S /t", logName, "VLM318FWUpdate", BoxOwner::Application, -10, 246},
        {"/I", ssid, "VLM318FWUpdate", BoxOwner::Application, -1, 255},
        {"/V_/i", ssid, "VLM318FWUpdate", BoxOwner::Application, -1, 255},
        {"/P", pci, "Error", BoxOwner::Window, -10, 246},
        {"/S /p", pci, "Error", BoxOwner::Window, -10, 246},
        // /T takes "/P" as its name; /P then finds nothing after it
        {"/T /P", pci, "Error", BoxOwner::Window, -10, 246},
        // an address that is no address is refused, never read as 0
        {"/P 1:2:3:4", pci, "Error", BoxOwner::Window, -10, 246},
        {"/P bus:dev:fn", pci, "Error", BoxOwner::Window, -10, 246},
        {"/P 03:00.8", pci, "Error", BoxOwner::Window, -10, 246},
        {"/P /S /V", pci, "Error", BoxOwner::Window, -10, 246},
        {"/P 3:0:5 extra", pci, "Error", BoxOwner::Window, -10, 246},
    };
    for (const auto& c : cases) {
        ParseOutcome outcome;
        Parsed(c.raw, outcome);
        // ASSERT leaves the whole test, so after a row that wrongly goes on, the later rows are
        // not run.
        ASSERT_TRUE(outcome.stop) << c.raw;
        EXPECT_EQ(outcome.box.text, c.text) << c.raw;
        EXPECT_EQ(outcome.box.caption, c.caption) << c.raw;
        EXPECT_EQ(outcome.box.owner, c.owner) << c.raw;
        // Button and icon are the same for every stop, so they are checked here and have no column
        // in the table.
        EXPECT_EQ(outcome.box.buttons, BoxButtons::Ok) << c.raw;
        EXPECT_EQ(outcome.box.icon, BoxIcon::None) << c.raw;
        EXPECT_EQ(outcome.exitCode, c.code) << c.raw;
        EXPECT_EQ(ToProcessExitCode(outcome.exitCode), c.processExit) << c.raw;
    }
}

// The usage switch wins wherever it stands, even behind /S, and leaves the options at their
// defaults.
TEST(ParseCommandLine, UsageParsesNothingElse) {
    ParseOutcome outcome;
    const RunOptions options = Parsed("/S /? /V /?", outcome);
    EXPECT_TRUE(outcome.stop);
    EXPECT_EQ(Describe(options), Describe(RunOptions{}));
    // Both "/?" are cut from the working text but the blanks around them stay, hence the two
    // blanks between "/S" and "/V" and the one at the end.
    EXPECT_EQ(options.strCmdLine, "/S  /V ");
}

// The flag is raised before the argument is found missing, so after a stop a set flag does not
// prove that its value is usable. One outcome serves all four calls because Parsed overwrites it
// each time.
TEST(ParseCommandLine, MissingArgumentStillSetsItsFlag) {
    ParseOutcome outcome;
    EXPECT_EQ(Parsed("/S /T", outcome).bLogFile, 1);
    EXPECT_EQ(Parsed("/I", outcome).bLimitSsidSvid, 1);
    EXPECT_EQ(Parsed("/P", outcome).bAssignPciAddress, 1);
    EXPECT_EQ(Parsed("/N", outcome).bRootPortSearch, 1);
}

// The counterpart of Parsed for the list route. The boundaries between arguments survive up to
// ReadCommandLine, and the list starts after the program name.
RunOptions FromArguments(const std::vector<std::string>& arguments, ParseOutcome& outcome) {
    RunOptions options;
    outcome = ReadCommandLine(options, arguments);
    return options;
}

// Brackets keep argument boundaries and empty arguments visible in failure messages: "/T" followed
// by an empty string prints as [/T][].
std::string Quoted(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) text += "[" + argument + "]";
    return text;
}

// Same idea as GoOnCase, but with the arguments kept apart, since where one ends changes the
// result: "/I" and "1234/C0DE" apart keep the value whole, while "/I 1234/C0DE" in one argument
// loses its "/C".
struct ArgumentsCase {
    std::vector<std::string> arguments;
    std::function<void(RunOptions&)> expect;
};

// Sets the flag together with the three numbers, as a row that expects an address needs both. The
// casts keep the low byte, so 300 would become 44 here too; the row for bus 300 writes 44 to show
// the wrapped result openly.
void SetAddress(RunOptions& o, int bus, int device, int function) {
    o.bAssignPciAddress = 1;
    o.ucBus = static_cast<std::uint8_t>(bus), o.ucDevice = static_cast<std::uint8_t>(device);
    o.ucFunction = static_cast<std::uint8_t>(function);
}

// The arguments as the process gets them: a value switch standing alone takes
// the next argument whole; everything else reads as the working text does.
TEST(ReadCommandLine, ValuesGivenAsTheirOwnArgument) {
    // Only a switch that is alone in its argument claims the next one. "/TN" is not, so it is
    // joined with "/x" and the log name becomes "N /x". When a switch comes twice in the same
    // case, the first value stays, as with a.txt and b.txt. The separator picks the number base of
    // an address: "03:31:07" is decimal and gives device 31, while "FF:1F.7" is hexadecimal and
    // gives 255, 31 and 7. Missing parts count as 0, so "3" alone is function 3 and "3:5" is bus
    // 3, function 5.
    const ArgumentsCase cases[] = {
        {{}, [](RunOptions&) {}},
        // a path holds every switch letter after a slash, and underscores
        {{"/T", "/srv/update/report.txt"}, [](RunOptions& o) { o.bLogFile = 1, o.strLogFileName = "/srv/update/report.txt"; }},
        {{"/T", "/nonexistent/r.txt"}, [](RunOptions& o) { o.bLogFile = 1, o.strLogFileName = "/nonexistent/r.txt"; }},
        {{"/t", "/o/u/m/r/c/s/l/v/i/p/n/t/?/O/U/M/R/C/S/L/V/I/P/N/T/x_y.txt"},
         [](RunOptions& o) { o.bLogFile = 1, o.strLogFileName = "/o/u/m/r/c/s/l/v/i/p/n/t/?/O/U/M/R/C/S/L/V/I/P/N/T/x_y.txt"; }},
        {{"/S", "/T", "my report_1.txt"},
         [](RunOptions& o) { o.bSilent = o.bLogFile = 1, o.strLogFileName = "my report_1.txt"; }},
        // the value ends at its argument: a later switch is read as a switch
        {{"/T", "report.txt", "/V"}, [](RunOptions& o) { o.bLogFile = o.bVerify = 1, o.strLogFileName = "report.txt"; }},
        {{"/T", "a.txt", "/T", "b.txt"}, [](RunOptions& o) { o.bLogFile = 1, o.strLogFileName = "a.txt"; }},
        {{"/T", "/P", "/P", "1:2:3"},
         [](RunOptions& o) { o.bLogFile = 1, o.strLogFileName = "/P", SetAddress(o, 1, 2, 3); }},
        {{"/N", "VB-318 Pro", "/S"}, [](RunOptions& o) { o.bRootPortSearch = o.bSilent = 1, SetProduct(o, "VB-318 Pro"); }},
        {{"/n", "Board_X/2"}, [](RunOptions& o) { o.bRootPortSearch = 1, SetProduct(o, "Board_X/2"); }},
        {{"/N", "/S"}, [](RunOptions& o) { o.bRootPortSearch = 1, SetProduct(o, "/S"); }},
        {{"/I", "1234/C0DE"}, [](RunOptions& o) { o.bLimitSsidSvid = 1, o.strSsidSvid = "1234/C0DE"; }},
        {{"/i", "ab_12/cd34", "/m"}, [](RunOptions& o) { o.bLimitSsidSvid = o.bMPVersion = 1, o.strSsidSvid = "ab_12/cd34"; }},
        // glued to its switch, or several switches in one argument: as before
        {{"/I 1234/C0DE"}, [](RunOptions& o) { o.bLimitSsidSvid = o.bReScan = 1, o.strSsidSvid = "12340DE"; }},
        {{"/I1234/C0DE"}, [](RunOptions& o) { o.bLimitSsidSvid = o.bReScan = 1, o.strSsidSvid = "12340DE"; }},
        {{"/Tmy_log.txt", "/V"}, [](RunOptions& o) { o.bLogFile = o.bVerify = 1, o.strLogFileName = "mylog.txt /V"; }},
        {{"/S_/V"}, [](RunOptions& o) { o.bSilent = o.bVerify = 1; }},
        {{"/Scan"}, [](RunOptions& o) { o.bSilent = 1; }},
        {{"/s", "/v"}, [](RunOptions& o) { o.bSilent = o.bVerify = 1; }},
        {{"/NABC", "/S"}, [](RunOptions& o) { o.bRootPortSearch = o.bSilent = 1, SetProduct(o, "ABC"); }},
        {{"/TN", "/x"}, [](RunOptions& o) { o.bLogFile = 1, o.strLogFileName = "N /x"; }},
        // /P: the decimal form with its readings, and the Linux form in hexadecimal
        {{"/P", "3:0:5"}, [](RunOptions& o) { SetAddress(o, 3, 0, 5); }},
        {{"/P", "3:5"}, [](RunOptions& o) { SetAddress(o, 3, 0, 5); }},
        {{"/P", "3"}, [](RunOptions& o) { SetAddress(o, 0, 0, 3); }},
        {{"/P", "300:1:1"}, [](RunOptions& o) { SetAddress(o, 44, 1, 1); }},
        {{"/P", "03:31:07"}, [](RunOptions& o) { SetAddress(o, 3, 31, 7); }},
        {{"/P", "03:00.7"}, [](RunOptions& o) { SetAddress(o, 3, 0, 7); }},
        {{"/P", "0a:00.0"}, [](RunOptions& o) { SetAddress(o, 10, 0, 0); }},
        {{"/p", "0000:03:00.7"}, [](RunOptions& o) { SetAddress(o, 3, 0, 7); }},
        {{"/P", "FF:1F.7"}, [](RunOptions& o) { SetAddress(o, 255, 31, 7); }},
        {{"/P", " 03:00.1 "}, [](RunOptions& o) { SetAddress(o, 3, 0, 1); }},
        {{"/P03:00.7"}, [](RunOptions& o) { SetAddress(o, 3, 0, 7); }},
        // /J takes its path whole, given apart or glued, and never joins the working text
        {{"/J", "/srv/up_1/r.json", "/V"},
         [](RunOptions& o) { o.bResultFile = o.bVerify = 1, o.strResultFileName = "/srv/up_1/r.json"; }},
        {{"/j/srv/r.json", "/S"}, [](RunOptions& o) { o.bResultFile = o.bSilent = 1, o.strResultFileName = "/srv/r.json"; }},
        // the lower-case form counts first, as for a glued switch
        {{"/P", "9:0:0", "/p", "4:0:0"}, [](RunOptions& o) { SetAddress(o, 4, 0, 0); }},
    };
    for (const auto& c : cases) {
        ParseOutcome outcome;
        const RunOptions actual = FromArguments(c.arguments, outcome);
        RunOptions expected;
        c.expect(expected);
        // The box text is added so that an unwanted stop names the switch that caused it.
        EXPECT_FALSE(outcome.stop) << Quoted(c.arguments) << " " << outcome.box.text;
        EXPECT_EQ(Describe(actual), Describe(expected)) << "arguments: " << Quoted(c.arguments);
    }
}

TEST(ReadCommandLine, RefusedValuesStopWithTheSwitchBox) {
    const std::string pci = "Please Input PCI Address Parameter Bus:Device:Function!!! ";
    // Device numbers end at 31 and functions at 7 in both notations: "03:20.0" fails because
    // hexadecimal 20 is 32, and "3:32:0" fails in decimal. The dotted form also insists on two
    // digits for bus and device and one for the function, and on four zeros when a domain is
    // given. Signs, inner blanks, empty parts and a 0x prefix are refused as well, although a
    // decimal bus of 300 is accepted and wrapped.
    const std::vector<std::string> refusedAddresses = {
        "03:00.8",   "03:20.0",  "0001:03:00.0", "3:00.7",   "03:0.7",  "003:00.7", "03:00.",  "03:00.7.1",
        "03:00.71",  "g3:00.7",  "00:03:00.7",   "0a:0:0",   "3:32:0",  "3:0:8",    "8",       "1:2:3:4",
        "-1:2:3",    "+3",       "3 : 0",        "3::5",     ":",       "",         "   ",     "bus:dev:fn",
        "12345678:0:0", "0x3:0:0",
    };
    for (const std::string& address : refusedAddresses) {
        // Both letter cases must refuse alike, since each is looked up as a switch of its own.
        for (const char* form : {"/P", "/p"}) {
            ParseOutcome outcome;
            FromArguments({"/S", form, address}, outcome);
            // The brackets make the empty and the all-blank address readable in the message.
            ASSERT_TRUE(outcome.stop) << "[" << address << "]";
            EXPECT_EQ(outcome.box.text, pci) << "[" << address << "]";
            EXPECT_EQ(outcome.box.caption, "Error");
            EXPECT_EQ(ToProcessExitCode(outcome.exitCode), 246) << "[" << address << "]";
        }
    }
    // Leaves out caption and owner, which the single-string table already checks for the switches
    // it covers.
    struct Stop {
        std::vector<std::string> arguments;
        std::string text;
        int processExit;
    };
    // A switch with nothing after it and a switch followed by an empty or blank argument must end
    // in the same box. In the first case there is no next argument to claim; in the second the
    // claimed value holds nothing usable.
    const Stop stops[] = {
        {{"/S", "/T"}, "Please Input Log file name!!\r\n", 246},
        {{"/T", ""}, "Please Input Log file name!!\r\n", 246},
        {{"/N", " "}, "Please Input product string!!! ", 246},
        {{"/I", ""}, "Please Input SSID/SVID!!\r\n", 255},
        {{"/P"}, pci, 246},
        {{"/S", "/?"}, BuildUsageText(), 246},
        {{"/S", "/J"}, "Please Input result file name!!\r\n", 246},
        {{"/J", ""}, "Please Input result file name!!\r\n", 246},
    };
    for (const auto& c : stops) {
        ParseOutcome outcome;
        FromArguments(c.arguments, outcome);
        ASSERT_TRUE(outcome.stop) << Quoted(c.arguments);
        EXPECT_EQ(outcome.box.text, c.text) << Quoted(c.arguments);
        EXPECT_EQ(ToProcessExitCode(outcome.exitCode), c.processExit) << Quoted(c.arguments);
    }
    // "/?" inside a separate value is part of the value, not the usage switch.
    ParseOutcome outcome;
    EXPECT_EQ(FromArguments({"/T", "/?"}, outcome).strLogFileName, "/?");
    EXPECT_FALSE(outcome.stop);
}

// A stop before /S was read still says whether the run was silent, by the
// parser's own rule (underscores split, either case); the usage text never.
TEST(ReadCommandLine, StopTellsWhetherTheRunWasSilent) {
    // In the first row "/_S" counts as /S once the underscore is dropped, although the stop comes
    // from the blank product before it. In the third row "/S" is the value of /T, a log file name,
    // so the run is not silent. The last row has a real /S, but the usage text leaves the flag
    // unset.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"/N", " ", "/_S"}, true}, {{"/s", "/N", ""}, true}, {{"/N", " ", "/T", "/S"}, false},
        {{"/N", " "}, false},        {{"/S", "/?"}, false},
    };
    for (const auto& [arguments, silent] : cases) {
        ParseOutcome outcome;
        const RunOptions options = FromArguments(arguments, outcome);
        ASSERT_TRUE(outcome.stop) << Quoted(arguments);
        EXPECT_EQ(options.bSilent != 0, silent) << Quoted(arguments);
    }
}

// Checks the split on its own, before any parsing: "/T" and its value leave the list and the rest
// keeps its order.
TEST(TakeSeparateValues, LeavesTheOtherArgumentsJoinedWithOneBlank) {
    const SplitArguments split = TakeSeparateValues({"/S", "/T", "a b", "/x_y", "/N"});
    // The underscore in "/x_y" is still there, because dropping delimiters is left to
    // JoinArguments. The final "/N" has no argument to claim, so it stays in the raw text, where
    // the parser can report what is missing.
    EXPECT_EQ(split.rawText, "/S /x_y /N");
    // Values are looked up by the capital letter of their switch, and the blank inside the value
    // is kept.
    EXPECT_EQ(split.values.For('T'), std::optional<std::string>("a b"));
    EXPECT_EQ(split.values.For('N'), std::nullopt);
}

// Underscores, tabs and line feeds vanish without leaving a gap, so "a", two tabs and "b" become
// "ab". Blanks and double quotes pass through unchanged, and text made only of delimiters gives an
// empty result.
TEST(JoinArguments, DropsDelimitersAndKeepsBlanks) {
    struct Case {
        const char* raw;
        const char* joined;
    };
    const Case cases[] = {
        {"/S_/R", "/S/R"},          {"/Tmy_log.txt", "/Tmylog.txt"}, {"__a__b__", "ab"},
        {"a\t\tb\nc", "abc"},       {"/T my report.txt", "/T my report.txt"}, {"___", ""},
        {"\"/T a_b\"", "\"/T ab\""},
    };
    for (const auto& c : cases) {
        RunOptions options;
        JoinArguments(options, c.raw);
        EXPECT_EQ(options.strCmdLine, c.joined) << c.raw;
    }
    // Joining appends to what the working text already holds, so reusing a RunOptions for a second
    // command line would run the two together.
    RunOptions appended;
    appended.strCmdLine = "x";
    JoinArguments(appended, "_y");
    EXPECT_EQ(appended.strCmdLine, "xy");
}

TEST(JoinArgv, JoinsArgumentsAfterTheProgramWithOneBlank) {
    // This array has no closing null pointer, so the count alone has to bound the reading.
    const char* argv[] = {"/opt/tool/VLM318FWUpdate", "/S", "/T", "my report.txt"};
    // The blank inside "my report.txt" can no longer be told from the blanks between arguments,
    // which is why the list route exists beside this one.
    EXPECT_EQ(JoinArgv(4, argv), "/S /T my report.txt");
    // A count of 1 means the program name alone and gives an empty string.
    EXPECT_EQ(JoinArgv(1, argv), "");
}

TEST(BuildUsageText, ByteForByte) {
    // Written out in full so that a change in the builder cannot pass unnoticed. Spelling, tabs,
    // trailing blanks and line ends all count, so an intended change has to be made in both
    // places.
    const std::string expected =
        "VLM318FWUpdate.exe Ver 0.1.0.0\r\n"
        "Usage: VLM318FWUpdate  [/? | /T | /S | /C | /M | /R | /L | /V | /O | /P] \r\n"
        "OPTIONS\r\n"
        " /?\tDisplay this help message.\r\n"
        " /S\tSilent Install \r\n"
        " /C\tReScan 318x Controller for combination Windows driver and firmware updating \r\n"
        " /T [File Name]\t Log file output \r\n"
        " /U\t Allow USB Deivce on Port 1/2 \r\n"
        " /M\t For MP Version \r\n"
        " /R\t Do not show System Reboot Message \r\n"
        " /L\t Show Lastest Version Warnning , This prority is higher than /M(MP Version) \r\n"
        " /V\t Verify Firmware \r\n"
        " /O\tOutput version text file \r\n"
        " /I [ SSID/SVID ]\t\tlimit SSID/SVID to update\r\n"
        " /P [Bus:Device:Function ]\tAssign PCI Address \r\n"
        " /N[product string]\t Use PCI root Port to Search XHCI \r\n";
    EXPECT_EQ(BuildUsageText(), expected);
}

}  // namespace
}  // namespace vlm
