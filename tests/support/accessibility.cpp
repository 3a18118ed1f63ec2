/*
 * Lets tests look at and operate a window through the AT-SPI accessibility bus, and hear what the
 * Orca screen reader says about it. Listing, pressing and setting go through a Python probe script
 * run as a child process, the bus settings through gdbus, all in the caller's environment.
 * ScreenReader runs Orca in a temporary folder and has it log its speech to a file. Spoken() reads
 * that file afresh on each call, and WaitToSay() polls it for the expected words.
 */
#include "accessibility.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace testsupport {

namespace {

// The system's own Python, where python3-pyatspi is installed.
Output Probe(const Env& env, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"/usr/bin/python3", LAUTOMAT_ATSPI_PROBE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Run(argv, env);
}

// The words of an utterance, without the punctuation around them.
std::vector<std::string> Words(const std::string& utterance)
{
    // Stripped from the ends of a word only: "3.5," stays "3.5", and a lone "!" is dropped.
    static const std::string kPunctuation = ".,;:!?";
    std::istringstream tokens(utterance);
    std::vector<std::string> words;
    for (std::string token; tokens >> token;) {
        const std::size_t first = token.find_first_not_of(kPunctuation);
        if (first == std::string::npos)
            continue;
        const std::size_t last = token.find_last_not_of(kPunctuation);
        words.push_back(token.substr(first, last - first + 1));
    }
    return words;
}

// Whether some client of the accessibility bus listens for focus changes,
// as the AT-SPI registry knows them (a toolkit learns of them from it).
bool FocusListened(const Env& env)
{
    // The accessibility bus is separate from the session bus, which only tells its address; the
    // registry is then asked over that address.
    const Output bus = Run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                            "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"},
                           env);
    // ('unix:path=/run/user/0/at-spi/bus,guid=...',)
    const std::size_t open = bus.text.find('\'');
    const std::size_t close = bus.text.rfind('\'');
    // The address stands between the first and the last quote. A reply with a single quote gives
    // close == open and counts as no address.
    if (bus.status != 0 || open == std::string::npos || close <= open)
        return false;
    const Output events =
        Run({"gdbus", "call", "--address", bus.text.substr(open + 1, close - open - 1), "--dest",
             "org.a11y.atspi.Registry", "--object-path", "/org/a11y/atspi/registry", "--method",
             "org.a11y.atspi.Registry.GetRegisteredEvents"},
            env);
    // [(':1.2', 'Object:StateChanged:Focused'), ...]; written in either case,
    // with or without the hyphen, by different releases.
    std::string text;
    for (const char c : events.text) {
        if (c != '-')
            text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return events.status == 0 && text.find("object:statechanged:focused") != std::string::npos;
}

}  // namespace

std::string RoleName(Role role)
{
    switch (role) {
    case Role::kFrame:
        return "frame";
    case Role::kLabel:
        return "label";
    case Role::kPanel:
        return "panel";
    case Role::kPushButton:
        return "push button";
    case Role::kRadioButton:
        return "radio button";
    case Role::kSlider:
        return "slider";
    }
    // AccessibleWindow casts whatever number the probe prints, so a role outside the enum can get
    // here; 99 would read "role 99".
    return "role " + std::to_string(static_cast<int>(role));
}

bool EnableAccessibility(const Env& env)
{
    // Properties.Set takes a variant, and "<true>" is how gdbus writes a boolean wrapped in one.
    return Run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled", "<true>"},
               env)
               .status == 0;
}

// Reads one object per line, as seven fields split by tabs, in the order the probe prints them;
// the two must change together. A failed probe gives an empty list, just like a window with no
// objects.
std::vector<AccessibleObject> AccessibleWindow(const Env& env)
{
    const Output out = Probe(env, {"list"});
    std::vector<AccessibleObject> objects;
    if (out.status != 0)
        return objects;
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        AccessibleObject a;
        std::string depth, role, screen;
        std::getline(fields, depth, '\t');
        std::getline(fields, role, '\t');
        std::getline(fields, a.name, '\t');
        std::getline(fields, a.description, '\t');
        std::getline(fields, a.value, '\t');
        std::getline(fields, screen, '\t');
        std::getline(fields, a.roleWords, '\t');
        // atoi turns a missing or unreadable field into 0 instead of failing.
        a.depth = std::atoi(depth.c_str());
        a.role = static_cast<Role>(std::atoi(role.c_str()));
        std::sscanf(screen.c_str(), "%d,%d,%d,%d", &a.screen.x, &a.screen.y, &a.screen.width,
                    &a.screen.height);
        objects.push_back(a);
    }
    return objects;
}

bool PressAccessible(const Env& env, const std::string& name)
{
    return Probe(env, {"press", name}).status == 0;
}

bool DoAccessibleAction(const Env& env, const std::string& name, const std::string& action)
{
    return Probe(env, {"action", name, action}).status == 0;
}

bool SetAccessibleValue(const Env& env, const std::string& name, double value)
{
    // to_string writes six decimals, so 0.5 is passed as "0.500000" and finer steps are lost.
    return Probe(env, {"set", name, std::to_string(value)}).status == 0;
}

// Brings an utterance into the form WaitToSay compares: "Panel, one." becomes "Panel one".
std::string SpokenWords(const std::string& utterance)
{
    std::string text;
    for (const std::string& word : Words(utterance))
        text += (text.empty() ? "" : " ") + word;
    return text;
}

ScreenReader::ScreenReader(const Env& env)
{
    const std::filesystem::path dir = dir_.Path();
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "prefs"})
        std::filesystem::create_directories(dir / sub);
    // A runtime directory has to belong to its user alone.
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    SpawnOptions options;
    // The caller's variables stay, the session bus address among them; only the folders, settings
    // and language below are replaced.
    options.env = env;
    options.env["HOME"] = (dir / "home").string();
    options.env["XDG_CONFIG_HOME"] = (dir / "config").string();
    options.env["XDG_DATA_HOME"] = (dir / "data").string();
    options.env["XDG_CACHE_HOME"] = (dir / "cache").string();
    options.env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
    options.env["GSETTINGS_BACKEND"] = "memory";  // the machine's settings stay untouched
    options.env["LANG"] = "C.UTF-8";  // Orca's own words in English
    options.env["LANGUAGE"] = "";
    options.env["LC_ALL"] = "";
    options.output = (dir / "output").string();
    // Orca's debug log, which holds each utterance, written line by line (its
    // own --debug-file is block-buffered): set up by the customizations Orca
    // loads from its preferences folder at start.
    std::ofstream(dir / "prefs" / "orca-customizations.py")
        << "from orca import debug\n"
        << "debug.debugLevel = debug.LEVEL_INFO\n"
        << "debug.debugFile = open(" << std::quoted((dir / "speech.log").string()) << ", 'w', buffering=1)\n";
    const std::vector<std::string> argv = {"orca", "--disable", "speech", "--user-prefs",
                                           (dir / "prefs").string()};
    // "Another screen reader process is already running": started again
    // once the other one has ended.
    WaitUntil(
        [&] {
            orca_ = std::make_unique<Process>(argv, options);
            // Ends early either way: when Orca exits, for another try, or once focus changes are
            // listened for.
            WaitUntil([&] { return !orca_->Running() || FocusListened(env); }, 20s);
            return orca_->Running();
        },
        60s);
    // Asked again, because the wait above also ends after 20 s with Orca running but not listening
    // yet.
    ready_ = orca_ != nullptr && orca_->Running() && FocusListened(env);
}

ScreenReader::~ScreenReader() = default;

std::string ScreenReader::Log() const
{
    return ReadFile(dir_.Path() / "output") + ReadFile(dir_.Path() / "speech.log");
}

// The log is appended to while Orca runs, so an utterance keeps its index and a caller can use the
// count so far as a starting point.
std::vector<std::string> ScreenReader::Spoken() const
{
    // 12:00:00.000000 - SPEECH OUTPUT: 'Ingenieurbüro panel.'{'established': False}
    static const std::string kMark = "SPEECH OUTPUT: '";
    std::vector<std::string> spoken;
    std::istringstream lines(ReadFile(dir_.Path() / "speech.log"));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find(kMark);
        if (start == std::string::npos)
            continue;
        const std::size_t from = start + kMark.size();
        const std::size_t brace = line.find('{', from);
        // The last quote before the brace closes the utterance, so an apostrophe within it
        // survives. If no closing quote is there, the search finds the opening one at from - 1 and
        // the line is skipped.
        const std::size_t end = line.rfind('\'', brace == std::string::npos ? std::string::npos : brace);
        if (end != std::string::npos && end >= from)
            spoken.push_back(line.substr(from, end - from));
    }
    return spoken;
}

// Idle means that the log has not grown for 500 ms, counted from the call at the earliest. A log
// that does not exist yet reports the same error size each time and so counts as quiet.
void ScreenReader::WaitUntilIdle() const
{
    const std::filesystem::path log = dir_.Path() / "speech.log";
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(log, error);
    auto since = std::chrono::steady_clock::now();
    WaitUntil([&] {
        const std::uintmax_t now = std::filesystem::file_size(log, error);
        if (now != size) {
            size = now;
            since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= 500ms;
    });
}

// Returns the index of the utterance in which the text begins, or -1 if it is not heard in time.
// Words must follow each other and match in case, but may run across utterances: "panel push
// button" is found in "Start panel." followed by "push button", and gives the index of the first.
long ScreenReader::WaitToSay(const std::string& text, std::size_t from) const
{
    const std::vector<std::string> wanted = Words(text);
    long found = -1;
    WaitUntil([&] {
        // Every word said since `from`, each with the utterance it is in.
        std::vector<std::string> words;
        std::vector<std::size_t> in;
        const std::vector<std::string> spoken = Spoken();
        for (std::size_t i = from; i < spoken.size(); ++i) {
            for (std::string& word : Words(spoken[i])) {
                words.push_back(std::move(word));
                in.push_back(i);
            }
        }
        const auto at = std::search(words.begin(), words.end(), wanted.begin(), wanted.end());
        // An empty text would match at the first word, so it is refused and ends in -1.
        if (wanted.empty() || at == words.end())
            return false;
        // Turns the position among all words back into the utterance that holds the word.
        found = static_cast<long>(in[static_cast<std::size_t>(at - words.begin())]);
        return true;
    });
    return found;
}

}  // namespace testsupport
