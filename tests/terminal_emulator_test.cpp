// The responder in a real terminal emulator (tmux): what a user sees on the
// screen, and what the terminal sends back. A datagram's tag must never reach
// the terminal as a control sequence: one could wipe the screen, hide every
// later line, or make the terminal answer with input that the program would
// read as a key press.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

// One tmux server of the test's own, with one pane that runs the responder
// (standard input from /dev/null, the pane its controlling terminal and its
// standard output). The pane stays when the program ends, with its screen.
class tmux_pane {
public:
    tmux_pane()
    {
        char dir[] = "/tmp/responder-tmux-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            throw std::runtime_error("mkdtemp");
        dir_ = dir;
        // The pane's shell writes the status to a file: tmux's own record of
        // it (pane_dead_status) is sometimes missing when the pane ends.
        started_ = run("start-server \\; set-option -g remain-on-exit on \\; "
                       "new-session -d -s responder -x 100 -y 30 \"'" RESPONDER_PATH
                       "' </dev/null; echo \\$? >'" + dir_ + "/status'; " + leftover_capture() +
                       "\"")
                       .has_value();
    }
    ~tmux_pane()
    {
        run("kill-server");
        std::filesystem::remove_all(dir_);
    }
    tmux_pane(const tmux_pane&) = delete;
    tmux_pane& operator=(const tmux_pane&) = delete;

    bool started() const { return started_; }

    // The screen as the user sees it, one line of text per row.
    std::string screen() { return run("capture-pane -p -t responder").value_or(""); }

    bool wait_for_screen(const std::string& text)
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (screen().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Types keys in the pane, each character as it is.
    void type(const std::string& keys) { run("send-keys -l -t responder '" + keys + "'"); }
    // Presses a key by its tmux name (M-x is x with Alt), as the terminal
    // emulator encodes it.
    void press(const std::string& key) { run("send-keys -t responder '" + key + "'"); }

    // Whatever was left in the terminal's input once the program had ended,
    // in hexadecimal, or nothing before the pane has looked.
    std::optional<std::string> leftover_input()
    {
        FILE* f = std::fopen((dir_ + "/leftover").c_str(), "r");
        if (f == nullptr)
            return std::nullopt;
        std::string text;
        std::array<char, 256> chunk;
        while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f))
            text.append(chunk.data(), n);
        std::fclose(f);
        return text;
    }

    // The exit status once the program has ended.
    std::optional<int> exit_status()
    {
        int status = 0;
        FILE* f = std::fopen((dir_ + "/status").c_str(), "r");
        bool got = f != nullptr && std::fscanf(f, "%d", &status) == 1;
        if (f != nullptr)
            std::fclose(f);
        return got ? std::optional(status) : std::nullopt;
    }

    std::optional<int> wait_exit(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto status = exit_status())
                return status;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    // After the program: what is left in the terminal's input, read without
    // waiting for a line end (half a second for it to come).
    std::string leftover_capture() const
    {
        return "stty -icanon min 0 time 5; od -An -tx1 >'" + dir_ + "/leftover.part'; mv '" + dir_ +
               "/leftover.part' '" + dir_ + "/leftover'";
    }

    // Runs one tmux command line on this server; its output, or nothing when
    // it failed.
    std::optional<std::string> run(const std::string& command)
    {
        // The server it starts passes its signal dispositions on to the pane.
        return command_output("env -u TMUX tmux -f /dev/null -S '" + dir_ + "/socket' " + command);
    }

    std::string dir_;
    bool started_ = false;
};

bool have_tmux()
{
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

struct hostile_tag_case {
    const char* name;
    const char* request;   // its first bytes; the rest of 97 is 0
    const char* shown;     // its summary line on the screen
};

const hostile_tag_case hostile_tag_cases[] = {
    // The terminal would answer with its device attributes, as typed input.
    {"device_attributes_query", "\x1b[c", "^[[c - 0"},
    // The terminal would answer with the cursor position, as typed input.
    {"cursor_position_query", "\x1b[6n", "^[[6 - 0"},
    // The terminal would reset itself and wipe the screen.
    {"reset", "\x1b" "c!", "^[c! - 0"},
    // An unterminated window title would swallow every later line.
    {"unterminated_title", "\x1b]0", "^[]0 - 0"},
};

class HostileTag : public ::testing::TestWithParam<hostile_tag_case> {};

TEST_P(HostileTag, LeavesTheScreenAndTheRunAlone)
{
    if (!have_tmux()) {
        // CI installs it: there its absence is a failure, not a skip.
        if (std::getenv("CI") != nullptr)
            FAIL() << "needs tmux";
        GTEST_SKIP() << "needs tmux";
    }
    const auto& c = GetParam();
    tmux_pane pane;
    ASSERT_TRUE(pane.started());
    std::string ready(ready_line.substr(0, ready_line.size() - 1));
    ASSERT_TRUE(pane.wait_for_screen(ready)) << pane.screen();

    udp_client client;
    bytes hostile(c.request, c.request + std::strlen(c.request));
    hostile.resize(97, 0);
    ASSERT_TRUE(answered(client, hostile));
    // A terminal's answer would come as input now and end the run after the
    // next datagram; both of these must be answered.
    ASSERT_TRUE(answered(client, make_datagram("Aft", 1, 97)));
    ASSERT_TRUE(answered(client, make_datagram("Fin", 2, 97)));
    ASSERT_TRUE(pane.wait_for_screen("Fin - 2")) << pane.screen();

    std::string screen = pane.screen();
    EXPECT_NE(screen.find(ready + "\n" + c.shown + "\nAft - 1\nFin - 2\n"), std::string::npos) << screen;
    EXPECT_FALSE(pane.exit_status()) << "the run ended";

    // A key still ends the run, with its code.
    pane.type("q");
    std::optional<int> status;
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (std::uint32_t i = 3; !status && std::chrono::steady_clock::now() < deadline; ++i) {
        client.send(make_datagram("Key", i, 97));   // the key is seen after a datagram
        status = pane.wait_exit(200ms);
    }
    ASSERT_TRUE(status) << pane.screen();
    EXPECT_EQ(*status, 'q');
}

INSTANTIATE_TEST_SUITE_P(TerminalEmulator, HostileTag, ::testing::ValuesIn(hostile_tag_cases), case_name{});

// Keys as the terminal emulator encodes them. Alt with a key is Esc and then
// the key's character (Alt+e acute: ESC C3 A9), all of it one key press.
// Ctrl+S and Ctrl+Q are keys too, not flow control: Ctrl+S would otherwise
// stop the terminal's output, and with it every answer, until Ctrl+Q.
// The run ends with the key's code, and nothing of it is left for whatever
// reads the terminal next.
struct emulator_key_case {
    const char* name;
    const char* key;   // tmux's name for it
    int status;
};

const emulator_key_case emulator_key_cases[] = {
    {"Alt_e_acute", "M-\xc3\xa9", 27},
    {"Ctrl_S", "C-s", 19},
    {"Ctrl_Q", "C-q", 17},
};

class EmulatorKey : public ::testing::TestWithParam<emulator_key_case> {};

TEST_P(EmulatorKey, IsOneKeyWithNothingLeftOver)
{
    if (!have_tmux()) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "needs tmux";
        GTEST_SKIP() << "needs tmux";
    }
    tmux_pane pane;
    ASSERT_TRUE(pane.started());
    std::string ready(ready_line.substr(0, ready_line.size() - 1));
    ASSERT_TRUE(pane.wait_for_screen(ready)) << pane.screen();
    pane.press(GetParam().key);
    udp_client client;
    std::optional<int> status;
    int answers = 0;
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (std::uint32_t i = 0; !status && std::chrono::steady_clock::now() < deadline; ++i) {
        client.send(make_datagram("Key", i, 97));   // the key is seen after a datagram
        answers += client.receive(200ms).has_value();
        status = pane.wait_exit(200ms);
    }
    ASSERT_TRUE(status) << answers << " answered\n" << pane.screen();
    EXPECT_EQ(*status, GetParam().status);
    EXPECT_GE(answers, 1) << "the datagram in hand was not answered";
    std::optional<std::string> left;
    while (!(left = pane.leftover_input()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, "") << "left in the terminal's input";
}

INSTANTIATE_TEST_SUITE_P(TerminalEmulator, EmulatorKey, ::testing::ValuesIn(emulator_key_cases), case_name{});

} // namespace
