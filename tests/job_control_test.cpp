// Job control in a real interactive bash (or dash) on a pseudo-terminal: the
// program started in the foreground or with `&` (also as PID 1 of a PID
// namespace of its own), stopped with Ctrl+Z or SIGSTOP, and moved with `bg`
// and `fg`. The terminal belongs to the shell whenever the program is not the
// foreground job, and the keyboard works whenever it is; a stopped job whose
// terminal hangs up ends, unless started under nohup.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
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
    // The job's group: the program's own, or its launcher's.
    int group = getpgid(pid);
    while (shell.foreground_group() != group || !is_run_mode(shell.terminal_mode())) {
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

// The state letter /proc shows for pid ('T' stopped), or 0 when it is gone.
char process_state(int pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return 0;
    char text[512] = {};
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::string stat(text, n);
    auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && stat.size() > close_paren + 2 ? stat[close_paren + 2] : 0;
}

// True once pid has really stopped: stopped by the kernel, or (as PID 1 of a
// PID namespace) waiting for SIGCONT in sigsuspend. A `fg` typed before then
// would continue a job that has yet to stop.
bool wait_really_stopped(int pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    std::string in_sigsuspend = std::to_string(SYS_rt_sigsuspend) + " ";
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_state(pid) == 'T')
            return true;
        char text[256] = {};
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            std::size_t n = std::fread(text, 1, sizeof text - 1, f);
            std::fclose(f);
            if (std::string_view(text, n).starts_with(in_sigsuspend))
                return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// True once pid is gone altogether: ended and reaped by its parent.
bool wait_reaped(int pid)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (process_state(pid) != 0) {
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

// As sandboxes start programs: `unshare -pf --mount-proc` makes the program
// PID 1 of a PID namespace whose process-group leader (unshare) is outside
// it. There the program cannot see its own process group, nor the shell's.
const char* const own_pid_namespace = "unshare -pf --mount-proc";

bool pid_namespaces_allowed()
{
    return std::system("unshare -pf --mount-proc true >/dev/null 2>&1") == 0;
}

// Types command at the shell and waits until the program it starts in front
// is ready and reads its keyboard. Its pid, or -1 with the failure added.
int start_in_front(interactive_shell& shell, const std::string& command)
{
    shell.type(command + "\r");
    int pid = shell.responder_pid();
    if (pid <= 0 || !wait_for_ready(shell) || !wait_for_keyboard(shell, pid)) {
        ADD_FAILURE() << "the program never read its keyboard in front: " << shell.screen();
        return -1;
    }
    return pid;
}

// Started with `&`: the terminal stays in the mode the shell has it in, a
// key typed at the shell is the shell's, and the job serves on; `fg` gives
// it the keyboard, and a key then ends the run through the launcher.
TEST(OwnPidNamespace, BackgroundJobLeavesTheShellsTerminalAlone)
{
    if (!pid_namespaces_allowed())
        GTEST_SKIP() << "unshare -p is refused here (it needs root)";
    interactive_shell shell;
    termios at_prompt = shell.terminal_mode();
    int prompts = shell.prompts();
    shell.type(shell.responder_command(own_pid_namespace) + " &\r");
    int pid = shell.responder_pid();
    ASSERT_GT(pid, 0) << shell.screen();
    ASSERT_TRUE(wait_for_ready(shell));
    ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();

    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Bgd", 1, 97)));
    EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt)) << "the job took the shell's terminal";
    shell.type("x");   // at the prompt
    // The shell's line editor shows it: the key went to the shell.
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!shell.screen().ends_with("x") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(shell.screen().ends_with("x")) << shell.screen();
    ASSERT_TRUE(answered(client, make_datagram("Bgd", 2, 97)));
    EXPECT_FALSE(shell.ended(pid)) << "a key typed at the shell ended the background job";
    EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt));

    shell.type("\x15");   // the x off the line again
    shell.type("fg\r");
    ASSERT_TRUE(wait_for_keyboard(shell, pid)) << shell.screen();
    ASSERT_TRUE(shell.press("q"));
    ASSERT_TRUE(answered(client, make_datagram("Fgd", 3, 97)));
    ASSERT_TRUE(wait_ended(shell, pid)) << "the key did not end the run";
    ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
    EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt));
    EXPECT_TRUE(shell_reports_status(shell, 'q')) << shell.screen();
    EXPECT_EQ(shell.responder_output(), std::string(ready_line) + "Bgd - 1\nBgd - 2\nFgd - 3\n");
}

// Ctrl+Z in front: the shell sees the launcher stop and says "Stopped", so
// the program stops too (the kernel drops its own stop signal, so it waits
// for SIGCONT instead): the shell's prompt has its own mode, and a datagram
// waits until `fg`.
TEST(OwnPidNamespace, CtrlZStopsTheRunUntilFg)
{
    if (!pid_namespaces_allowed())
        GTEST_SKIP() << "unshare -p is refused here (it needs root)";
    interactive_shell shell;
    termios at_prompt = shell.terminal_mode();
    int prompts = shell.prompts();
    int pid = start_in_front(shell, shell.responder_command(own_pid_namespace));
    ASSERT_GT(pid, 0);

    shell.type("\x1a");
    ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
    EXPECT_TRUE(shell.wait_for_screen("Stopped")) << shell.screen();
    ASSERT_TRUE(wait_really_stopped(pid)) << "the launcher stopped, the program did not";
    // A command typed at the prompt is input on the terminal, which signals
    // the program too (SIGIO): it must stay stopped all the same.
    ASSERT_TRUE(shell.run("jobs")) << shell.screen();
    ++prompts;
    udp_client client;
    client.send(make_datagram("Stp", 1, 97));
    EXPECT_FALSE(client.receive(500ms)) << "a job the shell reports stopped served";
    EXPECT_EQ(shell.responder_output(), ready_line) << "a job the shell reports stopped wrote";
    EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt)) << "the prompt has its own mode";

    shell.type("fg\r");
    ASSERT_TRUE(client.receive()) << "the datagram was not served after fg";
    ASSERT_TRUE(wait_for_keyboard(shell, pid)) << shell.screen();
    // Pressed once that datagram's key test is done, or it would end the run.
    ASSERT_TRUE(wait_for_datagram_wait(pid));
    ASSERT_TRUE(shell.press("q"));
    ASSERT_TRUE(answered(client, make_datagram("Fgd", 2, 97)));
    ASSERT_TRUE(wait_ended(shell, pid)) << "the key did not end the run";
    ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
    EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt));
    EXPECT_TRUE(shell_reports_status(shell, 'q')) << shell.screen();
    EXPECT_EQ(shell.responder_output(), std::string(ready_line) + "Stp - 1\nFgd - 2\n");
}

// Another reader of the terminal in the same job (`read` in the pipeline,
// as a pager reads its keys) waits in its read, holding the terminal's read
// lock. As PID 1 the program cannot see its process group and asks the
// terminal itself whether it is in front; the answer "try again" comes only
// past the background check, so it is in front: it takes its run mode (a
// key unechoed), and Ctrl+C ends the job with the shell's mode back.
TEST(OwnPidNamespace, BesideAnotherReaderOfTheTerminalTakesTheKeyboard)
{
    if (!pid_namespaces_allowed())
        GTEST_SKIP() << "unshare -p is refused here (it needs root)";
    char dir[] = "/tmp/responder-reader-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string reader_file = std::string(dir) + "/reader";
    std::string go_fifo = std::string(dir) + "/go";
    ASSERT_EQ(mkfifo(go_fifo.c_str(), 0600), 0);
    // Held open for writing, so that the job's open of it never waits.
    int go = open(go_fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(go, 0);
    {
        interactive_shell shell;
        termios at_prompt = shell.terminal_mode();
        int prompts = shell.prompts();
        // The reader says who it is; the program starts only once told to.
        shell.type("{ echo $BASHPID >" + reader_file + "; read x; } | { read go <" + go_fifo + "; exec " +
                   shell.responder_command(own_pid_namespace) + "; }\r");
        int reader = 0;
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (reader <= 0 && std::chrono::steady_clock::now() < deadline) {
            if (FILE* f = std::fopen(reader_file.c_str(), "r")) {
                if (std::fscanf(f, "%d\n", &reader) != 1)
                    reader = 0;
                std::fclose(f);
            }
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_GT(reader, 0) << shell.screen();
        ASSERT_TRUE(wait_in_call(reader, {std::to_string(SYS_read) + " 0x0"})) << "the reader never read";
        ASSERT_EQ(write(go, "g\n", 2), 2);

        int pid = shell.responder_pid();
        ASSERT_GT(pid, 0) << shell.screen();
        ASSERT_TRUE(wait_for_ready(shell));
        ASSERT_TRUE(wait_for_keyboard(shell, pid)) << "the program never took its keyboard mode";
        shell.type("\x03");
        ASSERT_TRUE(wait_ended(shell, pid)) << "Ctrl+C did not end the run";
        ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
        EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt));
        EXPECT_TRUE(shell_reports_status(shell, 128 + SIGINT)) << shell.screen();
        EXPECT_EQ(shell.responder_output(), ready_line);
    }
    close(go);
    unlink(go_fifo.c_str());
    unlink(reader_file.c_str());
    rmdir(dir);
}

struct launcher_case {
    const char* name;
    std::string (*command)(const interactive_shell& shell);
    bool needs_pid_namespace;
};

const launcher_case launcher_cases[] = {
    // The shell in between stops at once; the program's handler runs after.
    {"sh_c", [](const interactive_shell& shell) { return "sh -c '" + shell.responder_command() + "; :'"; },
     false},
    {"own_pid_namespace",
     [](const interactive_shell& shell) { return shell.responder_command(own_pid_namespace); }, true},
};

class UnderALauncher : public ::testing::TestWithParam<launcher_case> {};

// Ctrl+Z where the job is led by a launcher: the launcher stops the instant
// the key is pressed, so the shell has the terminal back before the
// program's stop handler runs. The program must still give it back as it was
// (dash, unlike bash, does not put a mode of its own back), every time, and
// take its run mode again on `fg`.
TEST_P(UnderALauncher, CtrlZGivesTheShellItsModeBackEveryTime)
{
    const auto& c = GetParam();
    if (!shell_installed(shell_kind::dash))
        GTEST_SKIP() << "dash is not installed";
    if (c.needs_pid_namespace && !pid_namespaces_allowed())
        GTEST_SKIP() << "unshare -p is refused here (it needs root)";
    interactive_shell shell(shell_kind::dash);
    termios at_prompt = shell.terminal_mode();
    int prompts = shell.prompts();
    shell.type(c.command(shell) + "\r");
    int pid = shell.responder_pid();
    ASSERT_GT(pid, 0) << shell.screen();
    ASSERT_TRUE(wait_for_ready(shell));
    ASSERT_TRUE(wait_for_keyboard(shell, pid)) << shell.screen();

    // The race is lost in some of the stops only: a number of them.
    for (int stop = 1; stop <= 20; ++stop) {
        shell.type("\x1a");
        ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
        // The handler may give it back just after the prompt shows.
        auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!same_terminal_mode(shell.terminal_mode(), at_prompt) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt))
            << "stop " << stop << " left the shell's terminal in the program's mode";
        ASSERT_TRUE(wait_really_stopped(pid)) << "stop " << stop;
        shell.type("fg\r");
        ASSERT_TRUE(wait_for_keyboard(shell, pid)) << "stop " << stop << ": " << shell.screen();
    }

    udp_client client;
    ASSERT_TRUE(wait_for_datagram_wait(pid));
    ASSERT_TRUE(shell.press("q"));
    ASSERT_TRUE(answered(client, make_datagram("Fgd", 1, 97)));
    ASSERT_TRUE(wait_ended(shell, pid)) << "the key did not end the run";
    ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
    EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt));
    EXPECT_EQ(shell.responder_output(), std::string(ready_line) + "Fgd - 1\n");
}

INSTANTIATE_TEST_SUITE_P(Launchers, UnderALauncher, ::testing::ValuesIn(launcher_cases), case_name{});

// CPU time (user and system) pid has used so far, in clock ticks.
long cpu_ticks(int pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return -1;
    char text[1024] = {};
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::string stat(text, n);
    auto close_paren = stat.rfind(')');
    long user = 0;
    long system = 0;
    if (close_paren == std::string::npos ||
        std::sscanf(stat.c_str() + close_paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &user,
                    &system) != 2)
        return -1;
    return user + system;
}

// With `stty tostop`, its ready line to the terminal stops the job as any
// program's would ("Stopped (tty output)"): the kernel drops that SIGTTOU
// for PID 1 and has the write tried again at once, so the program stops by
// waiting, not by spinning; `fg` lets the line out.
TEST(OwnPidNamespace, TostopStopsItsFirstLineWithoutSpinning)
{
    if (!pid_namespaces_allowed())
        GTEST_SKIP() << "unshare -p is refused here (it needs root)";
    interactive_shell shell;
    ASSERT_TRUE(shell.run("stty tostop")) << shell.screen();
    termios at_prompt = shell.terminal_mode();
    // Standard output to the terminal (the shell's standard error).
    ASSERT_TRUE(shell.run(shell.responder_command(own_pid_namespace) + " >&2 &")) << shell.screen();
    int pid = shell.responder_pid();
    ASSERT_GT(pid, 0) << shell.screen();
    // The job's one stop: the launcher's own SIGTTOU.
    auto deadline = std::chrono::steady_clock::now() + patience;
    do
        ASSERT_TRUE(shell.run("jobs")) << shell.screen();
    while (shell.screen().find("Stopped ") == std::string::npos && std::chrono::steady_clock::now() < deadline);
    ASSERT_NE(shell.screen().find("Stopped "), std::string::npos) << shell.screen();

    long before = cpu_ticks(pid);
    udp_client client;
    client.send(make_datagram("Tos", 1, 97));
    EXPECT_FALSE(client.receive(500ms)) << "a job the shell reports stopped served";
    // A spinning write would take most of that half second.
    EXPECT_LT(cpu_ticks(pid) - before, sysconf(_SC_CLK_TCK) / 10) << "the stopped job spins";
    EXPECT_EQ(shell.screen().find("We are ready"), std::string::npos);
    EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt));

    shell.type("fg\r");
    ASSERT_TRUE(client.receive()) << "the datagram was not served after fg";
    ASSERT_TRUE(shell.wait_for_screen("Tos - 1")) << shell.screen();
    ASSERT_TRUE(wait_for_keyboard(shell, pid)) << shell.screen();
    ASSERT_TRUE(wait_for_datagram_wait(pid));
    ASSERT_TRUE(shell.press("q"));
    ASSERT_TRUE(answered(client, make_datagram("Fgd", 2, 97)));
    ASSERT_TRUE(wait_ended(shell, pid)) << "the key did not end the run";
    EXPECT_TRUE(shell_reports_status(shell, 'q')) << shell.screen();
}

// True once pid has sig pending (for itself or its whole group, as a kill
// of a job's process group leaves it), or once pid is no longer stopped: a
// signal that ends or continues it is pending no more.
bool wait_pending_or_not_stopped(int pid, int sig)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    unsigned long long bit = 1ull << (sig - 1);
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_state(pid) != 'T')
            return true;
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            char line[256];
            bool pending = false;
            while (std::fgets(line, sizeof line, f) != nullptr) {
                unsigned long long mask = 0;
                if ((std::sscanf(line, "SigPnd: %llx", &mask) == 1 || std::sscanf(line, "ShdPnd: %llx", &mask) == 1) &&
                    (mask & bit) != 0)
                    pending = true;
            }
            std::fclose(f);
            if (pending)
                return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// With `stty tostop` the job stopped by its ready line is sent SIGTERM with
// `kill %1`. Under bash (which sends SIGCONT after it) it ends at that first
// kill, as any program's would, and writes out what it holds on the way
// (the deadline is not spent stopped): a fatal signal's last write must not
// stop it again. Started directly and as PID 1 of a PID namespace. Under
// dash, which sends SIGTERM alone, the job stays stopped with the signal
// pending, as any program would, until `kill -CONT %1`; then it ends the
// same way.
struct tostop_kill_case {
    const char* name;
    const char* launcher;
    shell_kind shell = shell_kind::bash;
};

const tostop_kill_case tostop_kill_cases[] = {
    {"directly", ""},
    {"own_pid_namespace", own_pid_namespace},
    {"dash_leaves_it_stopped", "", shell_kind::dash},
};

class TostopKill : public ::testing::TestWithParam<tostop_kill_case> {};

TEST_P(TostopKill, EndsTheStoppedJobOnceContinuedWithItsLinesWritten)
{
    const auto& c = GetParam();
    if (!shell_installed(c.shell))
        GTEST_SKIP() << "the shell is not installed";
    if (*c.launcher != '\0' && !pid_namespaces_allowed())
        GTEST_SKIP() << "unshare -p is refused here (it needs root)";
    interactive_shell shell(c.shell);
    ASSERT_TRUE(shell.run("stty tostop")) << shell.screen();
    termios at_prompt = shell.terminal_mode();
    // Standard output to the terminal (the shell's standard error).
    ASSERT_TRUE(shell.run(shell.responder_command(c.launcher) + " >&2 &")) << shell.screen();
    int pid = shell.responder_pid();
    ASSERT_GT(pid, 0) << shell.screen();
    auto deadline = std::chrono::steady_clock::now() + patience;
    do
        ASSERT_TRUE(shell.run("jobs")) << shell.screen();
    while (shell.screen().find("Stopped ") == std::string::npos && std::chrono::steady_clock::now() < deadline);
    ASSERT_NE(shell.screen().find("Stopped "), std::string::npos) << shell.screen();
    ASSERT_EQ(shell.screen().find("on port 4040"), std::string::npos) << "tostop did not stop the line";

    int leader = getpgid(pid);   // the program, or its launcher
    ASSERT_TRUE(shell.run("kill %1")) << shell.screen();
    if (c.shell == shell_kind::dash) {
        ASSERT_TRUE(wait_pending_or_not_stopped(pid, SIGTERM)) << "the kill never reached the job";
        EXPECT_EQ(process_state(pid), 'T') << "dash's kill alone ended the stopped job";
        EXPECT_EQ(shell.screen().find("on port 4040"), std::string::npos) << "a stopped job wrote";
        ASSERT_TRUE(shell.run("kill -CONT %1")) << shell.screen();
    }
    ASSERT_TRUE(wait_ended(shell, pid)) << "the kill did not end the stopped job once continued";
    EXPECT_TRUE(shell.wait_for_screen(as_shown(std::string(ready_line), launch_options::sink::terminal)))
        << "the line held was not written on the way out: " << shell.screen();
    EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt));
    if (c.shell == shell_kind::dash) {
        // dash reaps its jobs only when it runs a command, and then forgets
        // them: `jobs` says how the job ended, once.
        deadline = std::chrono::steady_clock::now() + patience;
        do
            ASSERT_TRUE(shell.run("jobs")) << shell.screen();
        while (shell.screen().find("Terminated") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline);
        EXPECT_NE(shell.screen().find("Terminated"), std::string::npos) << shell.screen();
        EXPECT_TRUE(wait_reaped(leader)) << shell.screen();
    } else {
        // Until the shell has reaped the job it still takes it for stopped.
        ASSERT_TRUE(wait_reaped(leader)) << shell.screen();
        ASSERT_TRUE(shell.run("wait $!; echo status=$?")) << shell.screen();
        EXPECT_TRUE(shell.wait_for_screen("status=" + std::to_string(128 + SIGTERM))) << shell.screen();
    }
}

INSTANTIATE_TEST_SUITE_P(Launchers, TostopKill, ::testing::ValuesIn(tostop_kill_cases), case_name{});

// Ctrl+C and Ctrl+\ end the run as PID 1 as anywhere, with the terminal
// back and the status the shell shows for them: for Ctrl+C the program's own
// (the launcher ignores SIGINT and passes the status on), while Ctrl+\ ends
// the launcher too.
const key_press_case pid_one_signal_keys[] = {
    {"Ctrl_C", "\x03", 128 + SIGINT},
    {"Ctrl_backslash", "\x1c", 128 + SIGQUIT},
};

class OwnPidNamespaceSignalKey : public ::testing::TestWithParam<key_press_case> {};

TEST_P(OwnPidNamespaceSignalKey, EndsTheRunWithItsStatus)
{
    if (!pid_namespaces_allowed())
        GTEST_SKIP() << "unshare -p is refused here (it needs root)";
    interactive_shell shell;
    termios at_prompt = shell.terminal_mode();
    int prompts = shell.prompts();
    int pid = start_in_front(shell, shell.responder_command(own_pid_namespace));
    ASSERT_GT(pid, 0);
    shell.type(GetParam().keys);
    ASSERT_TRUE(wait_ended(shell, pid)) << "the key did not end the run";
    ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
    EXPECT_TRUE(same_terminal_mode(shell.terminal_mode(), at_prompt));
    EXPECT_TRUE(shell_reports_status(shell, GetParam().status)) << shell.screen();
}

INSTANTIATE_TEST_SUITE_P(Keys, OwnPidNamespaceSignalKey, ::testing::ValuesIn(pid_one_signal_keys), case_name{});

} // namespace

namespace {

// Ctrl+Z on a job run as PID 1 of a PID namespace, then the terminal hangs
// up (its window closed). Under dash, which sends its stopped jobs no signal
// of its own, the launcher dies by the kernel's SIGHUP to the orphaned
// group; the program must end by that SIGHUP too, with every line written,
// and let go of the port. Under nohup it serves on there.
struct stopped_hang_up_case {
    const char* name;
    shell_kind shell;
    const char* prefix;   // before the launcher
    int ends_by;          // the signal it ends by; 0: it serves on
};

const stopped_hang_up_case stopped_hang_up_cases[] = {
    {"ends_by_sighup", shell_kind::dash, "", SIGHUP},
    {"nohup_serves_on", shell_kind::dash, "nohup ", 0},
};

class StoppedPidOneHangUp : public ::testing::TestWithParam<stopped_hang_up_case> {};

// A controller that sends request after request, each once the one before
// was answered or given up, until finish(); then the numbers answered.
class steady_traffic {
public:
    steady_traffic()
        : sender_([this] {
              udp_client client;
              for (std::uint32_t n = 1; !stop_; ++n) {
                  client.send(make_datagram("Flo", n, 97));
                  if (client.receive(50ms)) {
                      answered_ = n;
                      ++count_;
                  }
              }
          })
    {
    }
    ~steady_traffic() { finish(); }
    void finish()
    {
        stop_ = true;
        if (sender_.joinable())
            sender_.join();
    }
    // How many were answered, and the number of the last.
    int count() const { return count_; }
    std::uint32_t last_answered() const { return answered_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::atomic<std::uint32_t> answered_{0};
    std::thread sender_;
};

bool wait_answered(const steady_traffic& traffic, int count)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (traffic.count() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The log holds the ready line and then "Flo - 1", "Flo - 2", ... each line
// whole, through at least the last request answered.
void expect_whole_lines_through(const std::string& log, std::uint32_t last_answered)
{
    ASSERT_TRUE(log.starts_with(ready_line)) << log;
    std::string expected(ready_line);
    for (std::uint32_t n = 1; expected.size() < log.size(); ++n)
        expected += "Flo - " + std::to_string(n) + "\n";
    EXPECT_EQ(log, expected);
    EXPECT_NE(log.find("Flo - " + std::to_string(last_answered) + "\n"), std::string::npos)
        << "a request answered has no line: " << log;
}

// Makes the test the reaper of the processes it orphans, for as long as it
// lives, so that the program's exit status can be had once its launcher is
// gone; reaps them at the end.
class orphan_reaper {
public:
    orphan_reaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~orphan_reaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    orphan_reaper(const orphan_reaper&) = delete;
    orphan_reaper& operator=(const orphan_reaper&) = delete;
    // pid's wait status once it has ended, or nothing on time-out. It is
    // not a child until its parent has gone.
    std::optional<int> wait_exit(int pid)
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            int status = 0;
            int got = waitpid(pid, &status, WNOHANG);
            if (got == pid)
                return status;
            // Reaped by another, or waited for in vain.
            if ((got < 0 && (errno != ECHILD || process_state(pid) == 0)) ||
                std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
    }
};

TEST_P(StoppedPidOneHangUp, EndsByItUnlessIgnored)
{
    const auto& c = GetParam();
    if (!shell_installed(c.shell))
        GTEST_SKIP() << "the shell is not installed";
    if (!pid_namespaces_allowed())
        GTEST_SKIP() << "unshare -p is refused here (it needs root)";
    orphan_reaper reaper;
    interactive_shell shell(c.shell);
    int prompts = shell.prompts();
    int pid = start_in_front(shell, c.prefix + shell.responder_command(own_pid_namespace));
    ASSERT_GT(pid, 0);
    int leader = getpgid(pid);   // the launcher
    // Whatever happens below, neither is left running, holding the port.
    struct end_by_pid {
        orphan_reaper& reaper;
        int pids[2];
        ~end_by_pid()
        {
            for (int p : pids)
                kill(p, SIGKILL);
            for (int p : pids)
                reaper.wait_exit(p);
        }
    } cleanup{reaper, {pid, leader}};

    steady_traffic traffic;
    ASSERT_TRUE(wait_answered(traffic, 20));
    shell.type("\x1a");
    ASSERT_TRUE(shell.wait_prompts(++prompts)) << shell.screen();
    ASSERT_TRUE(wait_really_stopped(pid)) << "the launcher stopped, the program did not";
    ASSERT_EQ(process_state(leader), 'T');
    int answered_when_stopped = traffic.count();

    shell.hang_up();
    if (c.ends_by != 0) {
        auto launcher_status = reaper.wait_exit(leader);
        ASSERT_TRUE(launcher_status) << "the launcher survived the hang-up";
        auto status = reaper.wait_exit(pid);
        if (status) {
            // Orphaned: the launcher died by the signal first.
            EXPECT_TRUE(WIFSIGNALED(*launcher_status) && WTERMSIG(*launcher_status) == c.ends_by)
                << *launcher_status;
        } else {
            // The launcher outlived it and passed its status on.
            ASSERT_EQ(process_state(pid), 0) << "the stopped program survived the hang-up";
            status = launcher_status;
        }
        // As PID 1 it cannot die by the signal: the status a shell shows for it.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + c.ends_by) << *status;
        traffic.finish();
        EXPECT_EQ(traffic.count(), answered_when_stopped) << "it served after the hang-up";
        EXPECT_EQ(queued_bytes(), -1) << "port 4040 is still held";
        expect_whole_lines_through(shell.responder_output(), traffic.last_answered());
    } else {
        // Continued by the kernel's SIGCONT, it serves on with no terminal.
        EXPECT_TRUE(wait_answered(traffic, answered_when_stopped + 20)) << "it no longer serves";
        traffic.finish();
        EXPECT_NE(process_state(pid), 'Z');
        expect_whole_lines_through(shell.responder_output(), traffic.last_answered());
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, StoppedPidOneHangUp, ::testing::ValuesIn(stopped_hang_up_cases), case_name{});

} // namespace
