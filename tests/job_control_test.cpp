// Job control in a real interactive bash on a pseudo-terminal: the program
// started in the foreground or with `&`, stopped with Ctrl+Z or SIGSTOP, and
// moved with `bg` and `fg`. The terminal belongs to the shell whenever the
// program is not the foreground job, and the keyboard works whenever it is.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

namespace {

bool is_run_mode(const termios& t)
{
    return (t.c_lflag & (ICANON | ECHO)) == 0 && (t.c_iflag & ICRNL) == 0 && (t.c_lflag & ISIG) != 0 &&
           t.c_cc[VMIN] == 1;
}

// Waits until the responder is the foreground job and has the terminal in
// its run mode. (At the shell's prompt the line editor's mode looks much
// the same, so the foreground group is what tells them apart.)
bool wait_for_keyboard(interactive_shell& shell, int pid)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (shell.foreground_group() != pid || !is_run_mode(shell.terminal_mode())) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool wait_for_ready(interactive_shell& shell)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (shell.responder_output().find(ready_line) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool wait_ended(interactive_shell& shell, int pid)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!shell.ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The exit status of the last job, as the shell reports it.
bool shell_reports_status(interactive_shell& shell, int status)
{
    std::string expected = "status=" + std::to_string(status) + "\r\n";
    return shell.run("echo status=$?") && shell.wait_for_screen(expected);
}

struct fg_route_case {
    const char* name;
    bool started_in_background;
    std::vector<const char*> then;   // typed, each answered by a prompt
    bool sigstop = false;            // stopped by SIGSTOP first: no handler runs
};

const fg_route_case fg_route_cases[] = {
    {"ampersand then fg", true, {}},
    {"Ctrl_Z then bg then fg", false, {"\x1a", "bg\r"}},
    {"Ctrl_Z then fg", false, {"\x1a"}},
    // The shell puts its own mode back at the prompt and leaves it there on
    // `fg`: the program must set its run mode again when continued.
    {"SIGSTOP then fg", false, {}, true},
};

class BackToTheForeground : public ::testing::TestWithParam<fg_route_case> {};

// However the program comes back to the foreground (`fg` sends no SIGCONT
// to a job that runs), it takes the keyboard again: a key then ends the run
// after the next datagram, with its code, and the shell's prompt gets its
// terminal back as it was.
TEST_P(BackToTheForeground, TakesTheKeyboardAgain)
{
    const auto& c = GetParam();
    interactive_shell shell;
    termios at_prompt = shell.terminal_mode();
    int prompts = shell.prompts();
    shell.type(shell.responder_command() + (c.started_in_background ? " &\r" : "\r"));
    int pid = shell.responder_pid();
    ASSERT_GT(pid, 0) << shell.screen();
    ASSERT_TRUE(wait_for_ready(shell));
    if (c.started_in_background) {
        ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
    } else {
        ASSERT_TRUE(wait_for_keyboard(shell, pid));
    }

    udp_client client;
    if (c.sigstop) {
        kill(pid, SIGSTOP);
        ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
    }
    for (const char* keys : c.then) {
        shell.type(keys);
        ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
    }
    if (c.started_in_background || c.then.size() > 1) {
        EXPECT_TRUE(answered(client, make_datagram("Bgd", 1, 97))) << "a running background job serves";
    }
    EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt)) << "the prompt has its own mode";

    shell.type("fg\r");
    ASSERT_TRUE(wait_for_keyboard(shell, pid)) << shell.screen();
    ASSERT_TRUE(shell.press("q"));
    ASSERT_TRUE(answered(client, make_datagram("Fgd", 2, 97)));
    ASSERT_TRUE(wait_ended(shell, pid)) << "the key did not end the run";
    ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
    EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt));
    EXPECT_TRUE(shell_reports_status(shell, 'q')) << shell.screen();
    EXPECT_EQ(shell.pending_input(), 0);
    EXPECT_NE(shell.responder_output().find("Fgd - 2\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Routes, BackToTheForeground, ::testing::ValuesIn(fg_route_cases),
                         case_name{});

// Stopped by SIGSTOP while it has the keyboard (no handler runs), then sent
// to the background with `bg`, then killed: the terminal is the shell's by
// then, and the mode its line editor set at the prompt must stay as it is.
TEST(BackgroundJob, DyingLeavesThePromptsModeAlone)
{
    interactive_shell shell;
    int prompts = shell.prompts();
    shell.type(shell.responder_command() + "\r");
    int pid = shell.responder_pid();
    ASSERT_GT(pid, 0) << shell.screen();
    ASSERT_TRUE(wait_for_ready(shell));
    ASSERT_TRUE(wait_for_keyboard(shell, pid));

    kill(pid, SIGSTOP);
    ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
    ASSERT_TRUE(shell.run("bg")) << shell.screen();
    ++prompts;
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Bgd", 1, 97)));
    termios at_prompt = shell.terminal_mode();

    kill(pid, SIGTERM);
    ASSERT_TRUE(wait_ended(shell, pid));
    EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt))
        << "a background job wrote its own idea of the mode over the prompt's";
    ASSERT_TRUE(shell.run("wait " + std::to_string(pid) + "; echo status=$?")) << shell.screen();
    EXPECT_TRUE(shell.wait_for_screen("status=" + std::to_string(128 + SIGTERM))) << shell.screen();
    EXPECT_EQ(shell.responder_output(), std::string(ready_line) + "Bgd - 1\n");
}

// A key typed before the program starts waits in the terminal's input; the
// loop tests the keyboard before its first receive, so the run ends right
// after the ready line, with no datagram at all.
TEST(TypedAhead, KeyEndsTheRunRightAfterTheReadyLine)
{
    interactive_shell shell;
    int prompts = shell.prompts();
    // The shell reads its command line up to Enter and no further.
    shell.type(shell.responder_command() + "\rk");
    ASSERT_TRUE(shell.wait_prompts(prompts + 1)) << shell.screen();
    EXPECT_TRUE(shell_reports_status(shell, 'k')) << shell.screen();
    EXPECT_EQ(shell.responder_output(), ready_line);
}

} // namespace
