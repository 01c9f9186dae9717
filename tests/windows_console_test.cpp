// The Windows executable's console keyboard, end to end under wine: typed on
// a terminal, read through a real console.
//
// How: run on a pseudo-terminal, wine gives a console program a real console
// whose host turns the bytes typed on the terminal into console input
// records. The host starts reading the terminal only at the first real
// console read, and the executable makes none while it serves (it waits on
// and peeks at the input), so each case runs it from wine's own cmd after a
// `pause`, whose read starts the reader:
//
//   pause >nul & MODE 2f7 & EXE & set RC=!ERRORLEVEL!& MODE & echo rc=!RC!&
//   set /p v=& echo v=[!v!]& exit !RC!
//
// MODE (tests/windows/console_mode.cpp) sets the console input mode before the run
// and shows it after: the executable must put back exactly what it found.
// rc= gives the whole exit code (wine's own process status keeps only 0 to
// 255), and `set /p` shows that line input and echo work again for the next
// program. The terminal has ISIG off, so that Ctrl+C reaches the console as
// a byte, as a keyboard does on Windows.
//
// Each case gets a network namespace of its own (where allowed) and a wine
// server of its own started inside it: wine's sockets live in the server.
#include "harness.h"

#include <gtest/gtest.h>

#include "case_name.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#if !defined(WINE_LOADER) || !defined(WINE_SERVER) || !defined(WINE_PREFIX) || \
    !defined(WINDOWS_EXE) || !defined(CONSOLE_TOOLS_DIR)
#error the wine loader, server, prefix, the executable and the console tools must be given
#endif

namespace {

// The input mode set before each run: wine's default with
// virtual-terminal input on, which the executable must turn off for its run
// (a cursor key must come as one record) and give back at the end.
constexpr const char* mode_before = "2f7";
constexpr const char* mode_line = "mode=0x2f7\n";

// What the console host needs, after it has read the bytes off the terminal,
// to turn them into records; only a wait before looking, never a measure.
constexpr auto settle = 500ms;

void run_wine_tool(const char* program, const char* arg)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("WINEPREFIX", WINE_PREFIX, 1);
        execl(program, program, arg, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
}

// Stops the prefix's wine server, if one runs, and waits until it is gone,
// so that the next wine program starts a server of its own in this namespace.
void stop_wine_server()
{
    run_wine_tool(WINE_SERVER, "-k");
    run_wine_tool(WINE_SERVER, "-w");
}

// The text the terminal shows: the console host's escape sequences (cursor
// shown and hidden) and carriage returns taken out, and so are whole lines
// of wine's own ("wine: ..."): now and then one of wine's helper processes
// faults while a fresh server starts, and says so on the terminal; the
// programs of the case are not touched by it.
std::string as_text(const std::string& raw)
{
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r')
            continue;
        if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
            i += 2;
            while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7e))
                ++i;
            continue;
        }
        text += raw[i];
    }
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 6, "wine: ") != 0 || end == text.size())
            shown.append(text, at, end - at);
        at = end;
    }
    return shown;
}

// Where the console tools and the executable are put: cmd wants a path with
// no spaces.
std::filesystem::path drive_c_dir()
{
    return std::filesystem::path(WINE_PREFIX) / "drive_c" / "ecu";
}

struct run_options {
    // Where cmd sends the executable's standard output ("" for the console
    // itself).
    std::string output;
    // Input records can be put into the console while the executable runs
    // (console_run::feed), and the records it leaves are shown after it, on
    // a line "left=..." (tests/windows/console_records.cpp).
    bool records = false;
    // The console input mode can be shown while the executable runs
    // (console_run::look_at_mode).
    bool look_at_mode = false;
};

// Waits (at most patience) for child pid to end, once: its wait status, kept
// in status for later calls; nothing on time-out.
std::optional<int> wait_child(pid_t pid, std::optional<int>& status)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!status) {
        int s = 0;
        if (waitpid(pid, &s, WNOHANG) == pid)
            status = s;
        else if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        else
            std::this_thread::sleep_for(10ms);
    }
    return status;
}

// One run of the executable from cmd on a terminal of its own.
class console_run {
public:
    explicit console_run(run_options options = {}) : records_(options.records)
    {
        copy_executables();

        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        std::string slave_name = ptsname(master_);
        slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        tcgetattr(slave_, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
        tcsetattr(slave_, TCSANOW, &t);
        winsize size{24, 80, 0, 0};
        ioctl(slave_, TIOCSWINSZ, &size);

        std::string exe = std::string("c:\\ecu\\") + exe_name;
        std::string mode = std::string("c:\\ecu\\") + mode_name;
        std::string records = std::string("c:\\ecu\\") + records_name;
        if (!options.output.empty())
            exe += " > " + options.output;
        std::string feeder, left;
        if (options.look_at_mode) {
            std::filesystem::remove(drive_c_dir() / look_file);
            feeder = "start /b " + mode + " after c:\\ecu\\" + look_file + " & ";
        }
        if (records_) {
            std::filesystem::remove(drive_c_dir() / records_file);
            feeder += "start /b " + records + " feed c:\\ecu\\" + records_file + " & ";
            left = records + " left & ";
        }
        std::string line = "pause >nul & " + mode + " " + mode_before + " & " + feeder + exe +
                           " & set RC=!ERRORLEVEL!& " + mode + " & " + left +
                           "echo rc=!RC!& set /p v=& echo v=[!v!]& exit !RC!";
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            int tty = open(slave_name.c_str(), O_RDWR);
            if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
                _exit(120);
            for (int fd = 0; fd < 3; ++fd)
                dup2(tty, fd);
            default_signals_for_exec();
            setenv("WINEPREFIX", WINE_PREFIX, 1);
            setenv("WINEDEBUG", "-all", 1);
            setenv("LANG", "C.UTF-8", 1);
            execl(WINE_LOADER, WINE_LOADER, "cmd", "/v:on", "/c", line.c_str(),
                  static_cast<char*>(nullptr));
            _exit(121);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }

    ~console_run()
    {
        if (pid_ > 0 && !status_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        stop_wine_server();
        close(master_);
        close(slave_);
    }
    console_run(const console_run&) = delete;
    console_run& operator=(const console_run&) = delete;

    // Waits for the console host to take the terminal (it goes raw), then
    // answers `pause`, and waits for the executable's first line.
    bool start(std::string_view first_line = ready_line)
    {
        // A wine server and cmd of the case's own start first: on a loaded
        // machine that alone has been seen to take longer than patience.
        constexpr auto start_patience = 3 * patience;
        auto deadline = std::chrono::steady_clock::now() + start_patience;
        termios t{};
        while (tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) != 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            drain();
            std::this_thread::sleep_for(10ms);
        }
        type("\r");
        return wait_for(std::string(mode_line) + std::string(first_line), start_patience);
    }

    // Everything the terminal has shown so far, as text.
    std::string screen()
    {
        drain();
        return as_text(raw_);
    }

    bool wait_for(const std::string& text, std::chrono::milliseconds limit = patience)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (screen().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    void type(std::string_view keys)
    {
        if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            ADD_FAILURE() << "typing failed";
    }

    // Types keys and waits until the console host has read them off the
    // terminal and had time to queue their records.
    bool press(std::string_view keys)
    {
        type(keys);
        auto deadline = std::chrono::steady_clock::now() + patience;
        int queued = 0;
        while (ioctl(slave_, FIONREAD, &queued) == 0 && queued > 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(settle);
        return true;
    }

    // The executable's exit code as cmd saw it, once it has ended.
    std::optional<long> exit_code()
    {
        if (!wait_for("rc="))
            return std::nullopt;
        auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            std::string text = screen();
            std::size_t at = text.find("rc=");
            std::size_t end = text.find('\n', at);
            if (end != std::string::npos)
                return std::stol(text.substr(at + 3, end - at - 3));
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

    // Puts input records into the console, all at once, as the lines of
    // tests/windows/console_records.cpp describe them, and waits until they are
    // there. Only with run_options::records, once.
    bool feed(const std::string& records)
    {
        namespace fs = std::filesystem;
        fs::path file = drive_c_dir() / records_file;
        fs::path part = file;
        part += ".part";
        std::ofstream(part) << records;
        fs::rename(part, file);
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (fs::exists(file)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(settle);
        return true;
    }

    bool shows_records_left() const { return records_; }

    // Shows the console input mode now, on a line of its own; true once
    // shown. Only with run_options::look_at_mode, once.
    bool look_at_mode()
    {
        namespace fs = std::filesystem;
        fs::path file = drive_c_dir() / look_file;
        std::ofstream(file) << "\n";
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (fs::exists(file)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Types a line for `set /p`; true when cmd read it whole, as typed and
    // echoed.
    bool line_input_works()
    {
        type("typed\r");
        return wait_for("typed\nv=[typed]\n");
    }

    // cmd's own exit status, which is the code's low byte.
    std::optional<int> wait_exit()
    {
        return wait_child(pid_, status_);
    }

    // Waits until the executable is blocked in its receive: every thread of
    // its process asleep for a while. Until then it may still be on its way
    // to the key test before the receive, and a key typed now would be seen
    // before the datagram the case is about.
    bool wait_blocked()
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        int asleep = 0;
        while (asleep < 30) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            pid_t exe = exe_process();
            asleep = exe > 0 && all_threads_asleep(exe) ? asleep + 1 : 0;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The host process of the running executable, found by its image name
    // among the processes of this terminal's session; -1 when there is none,
    // or more than one. Never by a command line that merely mentions it, as
    // cmd's does.
    pid_t exe_process() const
    {
        DIR* dir = opendir("/proc");
        pid_t found = -1;
        int count = 0;
        while (dirent* entry = dir ? readdir(dir) : nullptr) {
            pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid > 0 && getsid(pid) == pid_ && is_exe_image(pid)) {
                found = pid;
                ++count;
            }
        }
        if (dir)
            closedir(dir);
        return count == 1 ? found : -1;
    }

    // Into the prefix's drive C. Only when newer, so that no case finds a
    // program half rewritten by the next.
    static void copy_executables()
    {
        namespace fs = std::filesystem;
        fs::path dir = drive_c_dir();
        fs::create_directories(dir);
        fs::copy_file(WINDOWS_EXE, dir / exe_name, fs::copy_options::update_existing);
        for (const char* tool : {mode_name, records_name, "console_event.exe", "console_launch.exe"})
            fs::copy_file(fs::path(CONSOLE_TOOLS_DIR) / tool, dir / tool, fs::copy_options::update_existing);
    }

private:
    // Wine names a process's task after its image, the executable's file
    // name (cut, as the kernel cuts every task name, to 15 bytes).
    static bool is_exe_image(pid_t pid)
    {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        return name == std::string_view(exe_name).substr(0, 15);
    }

    static bool all_threads_asleep(pid_t pid)
    {
        std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (!dir)
            return false;
        bool asleep = true;
        int count = 0;
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            std::size_t end = text.rfind(')');
            // The state follows the command name: "pid (name) S ...".
            if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'S')
                asleep = false;
            ++count;
        }
        closedir(dir);
        return asleep && count > 0;
    }

    static constexpr const char* exe_name = "External_Control_UDP.exe";
    static constexpr const char* mode_name = "console_mode.exe";
    static constexpr const char* records_name = "console_records.exe";
    static constexpr const char* records_file = "records.txt";
    static constexpr const char* look_file = "look";

    void drain()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0)
            raw_.append(buf, static_cast<std::size_t>(n));
    }

    bool records_;
    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    std::string raw_;
    std::optional<int> status_;
};

// What every way out ends with: the whole code shown by cmd, nothing more on
// the screen from the executable, the input mode as it was, the records left
// for the next program (when shown), and line input with echo working for
// it.
void expect_end(console_run& run, const std::string& lines, long code, const std::string& left = "")
{
    auto rc = run.exit_code();
    ASSERT_TRUE(rc) << run.screen();
    EXPECT_EQ(*rc, code);
    std::string left_line = run.shows_records_left() ? "left=" + left + "\n" : "";
    EXPECT_EQ(run.screen(),
              std::string(mode_line) + lines + mode_line + left_line + "rc=" + std::to_string(code) + "\n");
    EXPECT_TRUE(run.line_input_works()) << run.screen();
    auto status = run.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    if (code <= 255) {   // wine's process status holds no more
        EXPECT_EQ(WEXITSTATUS(*status), code);
    }
}

// Each case in a network namespace of its own, made before any socket of the
// case, with no wine server running yet.
class WineConsole : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Where namespaces are refused the case runs in the one it has (its
        // wine server is still its own).
        own_network();
        stop_wine_server();
    }
};

// ---- a key stops the run ----------------------------------------------------

struct key_case {
    const char* name;
    const char* keys;    // bytes typed on the terminal
    long code;           // the whole exit code
    int served_before;   // datagrams answered before the key is typed
};

// How wine's console host turns typed bytes into records decides the rows:
// a lone ESC is the Esc key with no character (Windows gives it 27; the
// executable must count it and give 27 all the same), ESC [ A is Up, ESC O P
// and ESC [ 1 5 ~ are F1 and F5, and a character beyond U+FFFF comes as two
// key presses, one per UTF-16 half, which must count once, as its code point.
const key_case key_cases[] = {
    {"letter typed before the first datagram", "k", 'k', 0},
    {"letter typed while idle", "q", 'q', 1},
    {"Enter", "\r", 13, 1},
    {"Esc without a character", "\x1b", 27, 1},
    {"Up", "\x1b[A", 0, 1},
    {"F1", "\x1bOP", 0, 1},
    {"F5", "\x1b[15~", 0, 1},
    {"e acute", "\xc3\xa9", 0xe9, 1},
    {"character beyond U+FFFF", "\xf0\x9f\x98\x80", 0x1f600, 1},
};

class WindowsKeyStop : public WineConsole, public ::testing::WithParamInterface<key_case> {};

// The key waits in the console input while the executable blocks in its
// receive; the next datagram is still summarised and answered, and only then
// does the run end, with the key's code, without waiting for another key.
TEST_P(WindowsKeyStop, KeyTypedWhileIdleEndsTheRunAfterTheNextDatagram)
{
    const key_case& c = GetParam();
    console_run run;
    ASSERT_TRUE(run.start()) << run.screen();
    udp_client client;
    std::string lines(ready_line);
    for (int i = 0; i < c.served_before; ++i) {
        ASSERT_TRUE(answered(client, make_datagram("Bef", static_cast<std::uint32_t>(i), 97)));
        lines += "Bef - " + std::to_string(i) + "\n";
        ASSERT_TRUE(run.wait_for(lines)) << run.screen();
    }
    ASSERT_TRUE(run.wait_blocked()) << run.screen();
    ASSERT_TRUE(run.press(c.keys));
    EXPECT_EQ(run.screen().find("rc="), std::string::npos) << "a key alone must not end the run while idle";
    ASSERT_TRUE(answered(client, make_datagram("Key", 7, 97))) << run.screen();
    expect_end(run, lines + "Key - 7\n", c.code);
    EXPECT_FALSE(client.receive(100ms)) << "one request, one reply";
}

INSTANTIATE_TEST_SUITE_P(Keys, WindowsKeyStop, ::testing::ValuesIn(key_cases), case_name{});

// ---- keys no terminal byte makes: input records ------------------------------

// Records as a Windows keyboard gives them (tests/windows/console_records.cpp:
// down or up, virtual key, scan code, character, control key state), put
// into the console while the executable waits in its receive. Alt+0233 is
// Alt held while keypad 0, 2, 3, 3 are typed: with Num Lock on (0x20) they
// are the keypad digit keys, with it off the keypad's cursor keys (Insert,
// Down, Page Down) with no enhanced-key bit (0x100); the console gives the
// character composed on the Alt key-up. What the run leaves is shown as
// console_records shows it: "+" or "-" and the character, in hexadecimal.
struct record_case {
    const char* name;
    const char* records;
    long code;
    const char* left;   // the records left for the next program
};

const record_case record_cases[] = {
    {"Alt 0233 with Num Lock on",
     "d 12 38 0 22\n"
     "d 60 52 0 22\nu 60 52 0 22\nd 62 50 0 22\nu 62 50 0 22\n"
     "d 63 51 0 22\nu 63 51 0 22\nd 63 51 0 22\nu 63 51 0 22\n"
     "u 12 38 e9 20\n",
     0xe9, ""},
    {"Alt 0233 with Num Lock off",
     "d 12 38 0 2\n"
     "d 2d 52 0 2\nu 2d 52 0 2\nd 28 50 0 2\nu 28 50 0 2\n"
     "d 22 51 0 2\nu 22 51 0 2\nd 22 51 0 2\nu 22 51 0 2\n"
     "u 12 38 e9 0\n",
     0xe9, ""},
    {"lone first half of a character, then a",
     "d 0 0 d83d 0\nu 0 0 d83d 0\nd 41 1e 61 0\nu 41 1e 61 0\n",
     0xd83d, "-d83d+61-61"},
    {"both halves of a character, then a",
     "d 0 0 d83d 0\nu 0 0 d83d 0\nd 0 0 de00 0\nu 0 0 de00 0\nd 41 1e 61 0\nu 41 1e 61 0\n",
     0x1f600, "-de00+61-61"},
    {"b, then a",
     "d 42 30 62 0\nu 42 30 62 0\nd 41 1e 61 0\nu 41 1e 61 0\n",
     'b', "-62+61-61"},
};

class WindowsKeyRecords : public WineConsole, public ::testing::WithParamInterface<record_case> {};

// The key counts once, as its character, and everything after it is left
// for the next program.
TEST_P(WindowsKeyRecords, EndTheRunAfterTheNextDatagramAndLeaveTheRest)
{
    const record_case& c = GetParam();
    console_run run({.output = "", .records = true, .look_at_mode = false});
    ASSERT_TRUE(run.start()) << run.screen();
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Bef", 1, 97)));
    std::string lines = std::string(ready_line) + "Bef - 1\n";
    ASSERT_TRUE(run.wait_for(lines)) << run.screen();
    ASSERT_TRUE(run.wait_blocked()) << run.screen();
    ASSERT_TRUE(run.feed(c.records)) << run.screen();
    EXPECT_EQ(run.screen().find("rc="), std::string::npos) << "a key alone must not end the run while idle";
    ASSERT_TRUE(answered(client, make_datagram("Key", 7, 97))) << run.screen();
    expect_end(run, lines + "Key - 7\n", c.code, c.left);
}

INSTANTIATE_TEST_SUITE_P(Records, WindowsKeyRecords, ::testing::ValuesIn(record_cases), case_name{});

// ---- summary lines on the console ---------------------------------------------

// On a console, each tag byte that is not printable ASCII is shown as cat -v
// shows it, so that no datagram can send the console a control sequence.
struct visible_tag_case {
    const char* tag;
    const char* shown;
};

const visible_tag_case visible_tag_cases[] = {
    {"\x1b[c", "^[[c"},
    {"\x1b]0", "^[]0"},
    {"\x01\x07\x7f", "^A^G^?"},
    {"\x80\xe1\xff", "M-^@M-aM-^?"},
};

class WindowsConsoleOutput : public WineConsole {};

TEST_F(WindowsConsoleOutput, TagBytesAreShownAsCatVShowsThem)
{
    console_run run;
    ASSERT_TRUE(run.start()) << run.screen();
    udp_client client;
    std::string lines(ready_line);
    std::uint32_t number = 0;
    for (const auto& c : visible_tag_cases) {
        ASSERT_TRUE(answered(client, make_datagram(c.tag, ++number, 97))) << run.screen();
        lines += std::string(c.shown) + " - " + std::to_string(number) + "\n";
        ASSERT_TRUE(run.wait_for(lines)) << run.screen();
    }
    ASSERT_TRUE(run.wait_blocked()) << run.screen();
    ASSERT_TRUE(run.press("q"));
    ASSERT_TRUE(answered(client, make_datagram("Key", 7, 97))) << run.screen();
    expect_end(run, lines + "Key - 7\n", 'q');
}

// ---- the key read after a failure ---------------------------------------------

// A lone Ctrl+C byte ends wine's console host's reader instead of becoming a
// record, so the row types ESC Ctrl+C, which the host turns into a key press
// carrying the character 3, as Windows does for Ctrl+C when processed input is
// off. With processed input left on, that record would be the Ctrl+C signal.
const key_case final_key_cases[] = {
    {"any key", "x", 'x', 0},
    {"Ctrl+C is the key 3", "\x1b\x03", 3, 0},
    {"character beyond U+FFFF", "\xf0\x9f\x98\x80", 0x1f600, 0},
};

class WindowsFinalKey : public WineConsole, public ::testing::WithParamInterface<key_case> {};

TEST_P(WindowsFinalKey, ReadAfterABindFailureTakesOneKey)
{
    port_holder holder;
    console_run run;
    const std::string error_line = "ERROR: bind failed with error 10048\n";
    ASSERT_TRUE(run.start(error_line)) << run.screen();
    run.type(GetParam().keys);
    expect_end(run, error_line, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Keys, WindowsFinalKey, ::testing::ValuesIn(final_key_cases), case_name{});

// ---- Ctrl+C while serving -----------------------------------------------------

// The run has ended, not by a key, and the console is as it was.
void expect_interrupted(console_run& run, const std::string& lines)
{
    auto rc = run.exit_code();
    ASSERT_TRUE(rc) << run.screen();
    EXPECT_NE(*rc, 3) << "Ctrl+C while serving is no key press";
    std::string code = std::to_string(*rc);
    EXPECT_EQ(run.screen(), std::string(mode_line) + lines + mode_line + "rc=" + code + "\n");
    EXPECT_TRUE(run.line_input_works()) << run.screen();
    ASSERT_TRUE(run.wait_exit());
}

// On Windows, Ctrl+C goes to every process on the console, and cmd, waiting
// for its child, lets it pass. Under wine the console host's Ctrl+C also ends
// cmd, at a moment of its own, so the cases give the interrupt to the
// executable alone, as the signal that wine turns into the same console
// control event. The handler gives the input mode back before the process
// ends.
class WindowsCtrlC : public WineConsole {
protected:
    void interrupt(console_run& run)
    {
        pid_t exe = run.exe_process();
        ASSERT_GT(exe, 0) << "the executable's process is not to be found";
        kill(exe, SIGINT);
    }
};

// On the console every line is out as soon as it is written.
TEST_F(WindowsCtrlC, WhileServingEndsTheRunWithTheLinesKeptAndTheModeBack)
{
    console_run run;
    ASSERT_TRUE(run.start()) << run.screen();
    udp_client client;
    std::string lines(ready_line);
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(answered(client, make_datagram("Int", i, 97)));
        lines += "Int - " + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(run.wait_for(lines)) << run.screen();
    interrupt(run);
    expect_interrupted(run, lines);
}

// Standard output to a file and a flood going on: lines wait in the
// executable's buffer when the way out comes (ready: whatever must be done
// once the executable runs; way_out: the event itself), and its handler must
// write them all out whole, once, before the process ends.
void expect_every_answered_line_kept(const std::function<void(console_run&)>& ready,
                                     const std::function<void(console_run&)>& way_out)
{
    namespace fs = std::filesystem;
    const fs::path file = drive_c_dir() / "out.txt";
    fs::remove(file);
    console_run run({.output = "c:\\ecu\\out.txt", .records = false, .look_at_mode = false});
    ASSERT_TRUE(run.start("")) << run.screen();
    auto file_text = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (file_text() != ready_line && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(file_text(), ready_line);
    ready(run);

    udp_client client;
    std::uint32_t sent = 0;
    int replies = 0;
    auto flood_step = [&](std::chrono::milliseconds limit) {
        while (static_cast<int>(sent) - replies < 64)
            client.send(make_datagram("Fld", sent++, 97));
        bool any = false;
        while (auto reply = client.receive(any ? 0ms : limit)) {
            any = true;
            ++replies;
            EXPECT_EQ(*reply, expected_reply());
        }
        return any;
    };
    deadline = std::chrono::steady_clock::now() + patience;
    while (replies < 2000 && std::chrono::steady_clock::now() < deadline + patience)
        flood_step(100ms);
    ASSERT_GE(replies, 2000) << "the flood was not answered";

    way_out(run);
    // The flood goes on until the run has ended, so that the executable is
    // never idle (and never writes out its lines) before the handler does.
    deadline = std::chrono::steady_clock::now() + patience;
    while (run.screen().find("rc=") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        flood_step(20ms);
    while (client.receive(200ms))
        ++replies;
    expect_interrupted(run, "");

    // Whole lines in order, none cut, none twice, one for every datagram
    // answered.
    std::string text = file_text();
    int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) - 1;
    std::string expected(ready_line);
    for (int i = 0; i < lines; ++i)
        expected += summary_line(make_datagram("Fld", static_cast<std::uint32_t>(i), 97));
    EXPECT_EQ(text, expected);
    EXPECT_GE(lines, replies) << "answered datagrams without their lines";
}

TEST_F(WindowsCtrlC, InAFloodKeepsEveryAnsweredDatagramsLineInTheFile)
{
    expect_every_answered_line_kept([](console_run&) {}, [this](console_run& run) { interrupt(run); });
}

// ---- control events with standard output stalled ------------------------------

// Console control events delivered to the running executable as the system
// delivers them (tests/windows/console_event.cpp), one right after the other, at
// the moment fire() is called: the tool is started first and waits, armed.
class control_events {
public:
    explicit control_events(const std::string& events)
    {
        std::filesystem::remove(trigger_);
        std::filesystem::remove(armed_);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("WINEPREFIX", WINE_PREFIX, 1);
            setenv("WINEDEBUG", "-all", 1);
            std::vector<std::string> args{WINE_LOADER, "c:\\ecu\\console_event.exe", "External_Control_UDP.exe",
                                          "c:\\ecu\\fire"};
            std::istringstream list(events);
            for (std::string event; list >> event;)
                args.push_back(event);
            std::vector<char*> argv;
            for (auto& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(WINE_LOADER, argv.data());
            _exit(127);
        }
    }
    ~control_events()
    {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    control_events(const control_events&) = delete;
    control_events& operator=(const control_events&) = delete;

    // Waits until the tool has the executable and waits for fire().
    bool armed()
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (!std::filesystem::exists(armed_)) {
            int status = 0;
            if (std::chrono::steady_clock::now() >= deadline || waitpid(pid_, &status, WNOHANG) == pid_)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    void fire() { std::ofstream(trigger_) << "\n"; }

    // True once the tool has delivered every event.
    bool delivered()
    {
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        done_ = true;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    std::filesystem::path trigger_ = drive_c_dir() / "fire";
    std::filesystem::path armed_ = drive_c_dir() / "fire.armed";
    pid_t pid_ = -1;
    bool done_ = false;
};

// A FIFO in drive C as the executable's standard output, with room for 4 KiB
// (the least a pipe can have). The case reads it only when it chooses, and
// can fill it to the brim itself.
class stalled_pipe {
public:
    stalled_pipe()
    {
        std::filesystem::create_directories(drive_c_dir());
        std::filesystem::remove(path_);
        if (mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("no FIFO");
        reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader_ < 0 || writer_ < 0 || fcntl(reader_, F_SETPIPE_SZ, 4096) < 0)
            throw std::runtime_error("FIFO not set up");
    }
    ~stalled_pipe()
    {
        close(reader_);
        close(writer_);
        std::filesystem::remove(path_);
    }
    stalled_pipe(const stalled_pipe&) = delete;
    stalled_pipe& operator=(const stalled_pipe&) = delete;

    static constexpr const char* windows_path = "c:\\ecu\\stall";

    // Reads until the text has come.
    bool wait_for(std::string_view text)
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (drain().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Everything the executable wrote that has been read so far, the case's
    // own filling left out.
    std::string drain()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(reader_, buf, sizeof buf)) > 0) {
            std::size_t skipped = std::min(filler_, static_cast<std::size_t>(n));
            filler_ -= skipped;
            text_.append(buf + skipped, static_cast<std::size_t>(n) - skipped);
        }
        return text_;
    }

    // Leaves no room at all: whatever the executable writes now blocks until
    // the pipe is read. Call with the executable stopped, after drain().
    void fill()
    {
        while (write(writer_, "#\n", 2) == 2)
            filler_ += 2;
        while (write(writer_, "\n", 1) == 1)
            ++filler_;
    }

private:
    std::filesystem::path path_ = drive_c_dir() / "stall";
    int reader_ = -1;
    int writer_ = -1;
    std::size_t filler_ = 0;
    std::string text_;
};

// Wine's cmd says this about the redirection to a FIFO (it cannot truncate
// one), where the executable's lines would be.
constexpr const char* cmd_on_fifo = "Invalid function.\n\n";

struct way_out_case {
    const char* name;
    const char* events;   // console control events, as console_event takes them
};

// Ctrl+C, Ctrl+Break, the window closed, logoff and shutdown, and two events
// at once, which must neither write the held lines twice nor end the process
// under each other's write.
const way_out_case way_out_cases[] = {
    {"Ctrl+C", "0"},
    {"Ctrl+Break", "1"},
    {"window closed", "2"},
    {"logoff", "5"},
    {"shutdown", "6"},
    {"Ctrl+C twice", "0 0"},
    {"Ctrl+C then the window closed", "0 2"},
};

// How long the way out may take: its 2 s, and as much again for a loaded
// machine and wine's own process end. A stalled reader must not stretch it.
constexpr auto way_out_bound = 4s;

class WindowsWayOut : public WineConsole, public ::testing::WithParamInterface<way_out_case> {
protected:
    // Keeps the executable busy, 64 datagrams in flight, until it has
    // answered until, reading its output all along.
    static void flood(udp_client& client, stalled_pipe& pipe, std::uint32_t& sent, int& replies, int until)
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (replies < until && std::chrono::steady_clock::now() < deadline) {
            while (static_cast<int>(sent) - replies < 64)
                client.send(datagram(sent++));
            bool any = false;
            while (client.receive(any ? 0ms : 50ms)) {
                any = true;
                ++replies;
            }
            pipe.drain();
        }
    }

    static bytes datagram(std::uint32_t i) { return make_datagram("Fld", 1000000000 + i, 97); }

    // Whole lines, in order, each the summary of a datagram sent.
    static void expect_whole_lines(const std::string& text, std::uint32_t sent)
    {
        std::string expected(ready_line);
        for (std::uint32_t i = 0; expected.size() < text.size() && i < sent; ++i)
            expected += summary_line(datagram(i));
        EXPECT_EQ(text, expected.substr(0, text.size()));
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "a line cut";
    }

    static bool stopped(pid_t pid)
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            std::size_t end = text.rfind(')');
            if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T')
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
    }
};

// Standard output is a pipe whose reader has stopped reading, and lines are
// held: the executable is stopped in a flood, given a backlog of datagrams,
// its pipe is filled, and the events come as it goes on, so that they find
// it answering the backlog with lines held that the pipe has no room for.
// The way out gives the console its input mode back and ends the process
// within its bound all the same, and what reached the pipe is whole lines.
TEST_P(WindowsWayOut, EndsInTimeWhileTheOutputPipeIsStalled)
{
    stalled_pipe pipe;
    console_run run({.output = stalled_pipe::windows_path, .records = false, .look_at_mode = true});
    ASSERT_TRUE(run.start("")) << run.screen();
    ASSERT_TRUE(pipe.wait_for(ready_line)) << pipe.drain();
    control_events events(GetParam().events);
    ASSERT_TRUE(events.armed());

    udp_client client;
    std::uint32_t sent = 0;
    int replies = 0;
    flood(client, pipe, sent, replies, 200);
    ASSERT_GE(replies, 200) << "the flood was not answered";
    pid_t exe = run.exe_process();
    ASSERT_GT(exe, 0);
    kill(exe, SIGSTOP);
    ASSERT_TRUE(stopped(exe));
    for (int i = 0; i < 200; ++i)
        client.send(datagram(sent++));
    pipe.drain();
    pipe.fill();
    kill(exe, SIGCONT);
    auto fired_at = std::chrono::steady_clock::now();
    events.fire();
    // While the held lines wait for the pipe, the console input mode is
    // already back: nothing that can block comes before it.
    std::this_thread::sleep_for(1s);
    bool alive = run.screen().find("rc=") == std::string::npos;
    ASSERT_TRUE(run.look_at_mode());

    ASSERT_TRUE(run.wait_for("rc=", way_out_bound + 20s)) << run.screen();
    auto took = std::chrono::steady_clock::now() - fired_at;
    EXPECT_LT(took, way_out_bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                   << " ms with the pipe stalled";
    EXPECT_TRUE(alive) << "ended before the pipe's time was up: no stall to wait out";
    EXPECT_TRUE(events.delivered());
    expect_interrupted(run, std::string(cmd_on_fifo) + mode_line);
    expect_whole_lines(pipe.drain(), sent);
}

// Every way out writes the lines held, once.
TEST_P(WindowsWayOut, InAFloodKeepsEveryAnsweredDatagramsLineInTheFile)
{
    std::optional<control_events> events;
    expect_every_answered_line_kept(
        [&](console_run&) {
            events.emplace(GetParam().events);
            ASSERT_TRUE(events->armed());
        },
        [&](console_run&) { events->fire(); });
    EXPECT_TRUE(events && events->delivered());
}

INSTANTIATE_TEST_SUITE_P(Events, WindowsWayOut, ::testing::ValuesIn(way_out_cases), case_name{});

// ---- a console nobody can type on ---------------------------------------------

// The executable started by tests/windows/console_launch.cpp, as test
// harnesses, CI runners and Python's subprocess start console programs: with
// a console of its own that has no window (CREATE_NO_WINDOW), or with no
// console at all (DETACHED_PROCESS); standard output a pipe the case reads,
// no terminal anywhere.
class launched_run {
public:
    explicit launched_run(const char* how)
    {
        console_run::copy_executables();
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            default_signals_for_exec();
            setenv("WINEPREFIX", WINE_PREFIX, 1);
            setenv("WINEDEBUG", "-all", 1);
            execl(WINE_LOADER, WINE_LOADER, "c:\\ecu\\console_launch.exe", how,
                  "c:\\ecu\\External_Control_UDP.exe", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    }
    ~launched_run()
    {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        stop_wine_server();   // the executable too, when it waits on
        close(out_);
    }
    launched_run(const launched_run&) = delete;
    launched_run& operator=(const launched_run&) = delete;

    const std::string& output()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0)
            output_.append(buf, static_cast<std::size_t>(n));
        return output_;
    }

    bool wait_for(const std::string& text)
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The launcher's wait status once it has ended: the executable's exit
    // code, whose low byte wine's process status holds.
    std::optional<int> wait_exit()
    {
        return wait_child(pid_, status_);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    std::optional<int> status_;
};

struct launch_case {
    const char* name;
    const char* how;   // console_launch's first argument
};

const launch_case launch_cases[] = {
    {"console without a window", "no_window"},
    {"no console", "detached"},
};

class WindowsNoKeyboard : public WineConsole, public ::testing::WithParamInterface<launch_case> {};

// Nobody can type the key that acknowledges a failure: the run ends at once,
// with the key read's -1 as the exit code, its error line on standard output.
TEST_P(WindowsNoKeyboard, FailureEndsAtOnceWithStatus255)
{
    port_holder holder;
    launched_run run(GetParam().how);
    auto status = run.wait_exit();
    ASSERT_TRUE(status) << "waited for a key that cannot come: " << run.output();
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 255);
    EXPECT_EQ(run.output(), "ERROR: bind failed with error 10048\n");
}

// Only a control event (here Ctrl+C, as GenerateConsoleCtrlEvent gives it)
// ends the run then; every line so far is out.
TEST_P(WindowsNoKeyboard, ServesUntilAControlEvent)
{
    launched_run run(GetParam().how);
    ASSERT_TRUE(run.wait_for(std::string(ready_line))) << run.output();
    udp_client client;
    std::string lines(ready_line);
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(answered(client, make_datagram("Nkb", i, 97)));
        lines += "Nkb - " + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(run.wait_for(lines)) << run.output();
    control_events events("0");
    ASSERT_TRUE(events.armed());
    events.fire();
    EXPECT_TRUE(events.delivered());
    auto status = run.wait_exit();
    ASSERT_TRUE(status) << "the control event did not end the run";
    EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(run.output(), lines);
}

INSTANTIATE_TEST_SUITE_P(Launched, WindowsNoKeyboard, ::testing::ValuesIn(launch_cases), case_name{});

} // namespace
