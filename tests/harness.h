// Test harness: runs the real responder executable the way a user does, with
// a pseudo-terminal of its own as its controlling terminal (or none), its
// standard input redirected away from that terminal, and its standard output
// to a pipe, a file or the terminal; and talks to it as a UDP client on
// 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline constexpr std::uint16_t responder_port = 4040;
inline constexpr std::string_view ready_line =
    "We are ready to receive datagrams from any address on port 4040...\n";

// Generous, so that a sanitizer build on a loaded machine still passes; no
// test measures speed.
inline constexpr auto patience = 10s;

// The 256-byte status reply, as a controller expects it.
bytes expected_reply();

struct launch_options {
    enum class keyboard {
        controlling,   // a pseudo-terminal is its controlling terminal
        background,    // the same, but run as a background job
        none,          // no controlling terminal at all
    } terminal = keyboard::controlling;
    // closed: standard output not open at all (`>&-`).
    enum class sink { pipe, file, terminal, dev_full, closed } output = sink::pipe;
    bool ignore_sighup = false;   // as under nohup
    bool tostop = false;          // stty tostop on the terminal
    // Changes the terminal's mode before the program starts, as `stty` or a
    // program that crashed in its own mode leaves it.
    void (*found_mode)(termios&) = nullptr;
    const char* argument = nullptr;  // one command-line argument, if any
    // Loads the fault shim (fault_shim.cpp), so that a datagram made by
    // fault_request() can make a socket call of the program fail.
    bool fault_shim = false;
    bool close_stdin = false;        // `<&-`
    bool close_stderr = false;       // `2>&-`
    bool nonblocking_output = false; // O_NONBLOCK on standard output
    int pipe_size = 0;               // the output pipe's capacity, if not the default
    const char* output_dir = "/tmp"; // where the output file goes (sink::file)
    bool append_output = false;      // the output file opened O_APPEND (`>>`)
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes (`ulimit -f`), if any
    bool ignore_sigxfsz = false;     // SIGXFSZ ignored when the program starts
    int blocked_signal = 0;          // left blocked across exec, as some parents do
    bool one_byte_characters = false; // IUTF8 off on the terminal (a Latin-1 terminal)
    bool no_async_input = false;     // O_ASYNC refused (needs fault_shim)
    int socket_error = 0;            // making a socket fails with this errno (needs fault_shim)
    // System calls refused under a seccomp filter, as seccomp_refuse.cpp's
    // rules give them ("poll:EPERM"); the program is started through it.
    const char* refuse = nullptr;
};

class responder_process {
public:
    explicit responder_process(launch_options options = {});
    ~responder_process();
    responder_process(const responder_process&) = delete;
    responder_process& operator=(const responder_process&) = delete;

    // Everything written to standard output so far.
    const std::string& output();
    // Waits until the output holds text; false on time-out.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = patience);
    bool wait_ready() { return wait_for_output(ready_line); }
    // Everything written to standard error so far.
    std::string error_output();
    // Everything the terminal has shown that did not come from standard
    // output (where that is not the terminal): the echo of typed keys, and
    // whatever the program writes to /dev/tty itself.
    const std::string& terminal_output();
    bool wait_for_terminal(std::string_view text, std::chrono::milliseconds limit = patience);

    // Types bytes on the terminal's keyboard.
    void type(std::string_view keys);
    // Types keys and waits until they are in the terminal's input queue: the
    // terminal takes typed bytes in asynchronously, and a datagram sent right
    // after a key may otherwise be answered before the key is there to see.
    bool press(std::string_view keys);
    // The terminal's mode as the program sees it.
    termios terminal_mode() const;
    // Sets the terminal's mode, as another program sharing it would.
    void set_terminal_mode(const termios& mode);
    // Fills the terminal's output queue until it takes no more, so that the
    // program's next write to the terminal blocks until output() reads it.
    void stall_terminal_output();
    // Puts another process group (the session leader's) in the terminal's
    // foreground with tcsetpgrp, as a shell does for another job; or the
    // program's own group back. Neither sends the program a signal. False
    // when the terminal did not change hands.
    bool put_other_job_in_front();
    bool put_job_in_front();
    // Bytes still waiting in the terminal's input queue.
    int pending_input() const;

    // Waits for the process to end, or to stop; returns the wait status, or
    // nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = patience);
    std::optional<int> wait_stopped(std::chrono::milliseconds limit = patience);
    bool running();
    void signal(int sig);
    // Closes the terminal's master side: the terminal hangs up.
    void hang_up();
    // The terminal's mode before the program was started.
    const termios& initial_terminal_mode() const { return initial_mode_; }
    // Closes the test's end of the output pipe: the reader has gone.
    void close_output();
    // CPU time (user and system) the process has used so far.
    std::chrono::milliseconds cpu_time() const;
    // Peak resident memory of the process so far (VmHWM), in KiB.
    long peak_memory_kib() const;

    int pid() const { return pid_; }
    // Where one of the program's descriptors leads (/proc/PID/fd/N).
    std::string descriptor_target(int fd) const;
    int master_fd() const { return master_; }

private:
    std::optional<int> wait_status(std::chrono::milliseconds limit, bool stopped);
    void drain();

    launch_options options_;
    int pid_ = -1;       // the responder
    int shell_ = -1;     // its session leader
    int status_read_ = -1;
    int master_ = -1;
    int slave_ = -1;     // the test's own handle on the terminal
    int out_read_ = -1;  // pipe or terminal output
    int err_read_ = -1;
    std::string out_path_;
    std::string output_;
    std::string terminal_output_;
    std::optional<int> status_;
    termios initial_mode_{};
};

class udp_client {
public:
    udp_client();
    ~udp_client();
    udp_client(const udp_client&) = delete;
    udp_client& operator=(const udp_client&) = delete;

    void send(const bytes& datagram);
    // The next datagram that arrives, or nothing on time-out.
    std::optional<bytes> receive(std::chrono::milliseconds limit = patience);
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Holds UDP port 4040 on every local address, so the responder cannot bind.
class port_holder {
public:
    port_holder();
    ~port_holder();

private:
    int fd_ = -1;
};

// A datagram of size bytes: tag first, number big-endian at offset 93 when it
// fits, every other byte fill.
bytes make_datagram(std::string_view tag, std::optional<std::uint32_t> number, std::size_t size,
                    std::uint8_t fill = 0x55);

// The summary line a datagram must produce: its first three bytes (NUL where
// it is shorter), " - ", and the number at offset 93 (0 bytes where it is
// shorter) in signed decimal.
std::string summary_line(const bytes& datagram);

// Sends one datagram from client and waits for its reply; true when the
// reply is the exact status record.
bool answered(udp_client& client, const bytes& datagram);

// Keeps the calling thread on the CPU it runs on, for as long as it lives.
// Loopback datagrams wait in a queue per CPU on their way to a socket: sent
// from one CPU they arrive in the order sent, even on a busy machine, so
// datagrams from several clients of one thread have a known order.
class cpu_pin {
public:
    cpu_pin();
    ~cpu_pin();
    cpu_pin(const cpu_pin&) = delete;
    cpu_pin& operator=(const cpu_pin&) = delete;

private:
    cpu_set_t saved_;
};

// Sends one UDP datagram to the responder at one of this host's addresses
// (destination, host byte order) from a forged source address and port
// through a raw socket; false where raw sockets are refused, with errno
// telling why.
bool send_forged(std::uint32_t source, std::uint16_t source_port, const bytes& payload,
                 std::uint32_t destination = INADDR_LOOPBACK);

// A UDP socket bound to 127.0.0.1:port (0: any free port), standing in for a
// peer of the test's own; -1 (errno set) when the port cannot be had.
int loopback_udp_socket(std::uint16_t port);

// Moves the calling process into a network namespace of its own, with
// loopback up: links and addresses made there, and the programs it starts,
// see nothing else, and all of it goes with the process. False where
// namespaces are refused.
bool own_network();

// A datagram with tag and number that, under the fault shim, makes the
// program's next send ("send <errno>") or receive ("recv <errno>") fail with
// that error number.
bytes fault_request(std::string_view tag, std::uint32_t number, std::string_view fault);

// A copy of d with values written from offset on.
bytes with(bytes d, std::size_t offset, std::initializer_list<std::uint8_t> values);

struct summary_case {
    const char* name;
    bytes datagram;
    std::string line;
};

// Datagrams and the lines they must print, in the order to send them: later
// cases rely on what earlier, longer datagrams left behind in the buffer.
std::vector<summary_case> summary_cases();

// Sends every summary case in order from one client; each must be answered
// with the exact reply and add exactly its line to the output.
void expect_summary_lines(responder_process& responder);

// Two clients, interleaved, each answered at its own port and each request
// summarised in the order received.
void expect_two_clients_answered(responder_process& responder);

// Bytes queued on the responder's port (all of its receive queue), from
// /proc/net/udp; -1 when nothing is bound to it.
long queued_bytes();

// True once the responder's port holds more than before bytes (queued_bytes);
// false on time-out.
bool wait_queued_beyond(long before);

// True once pid is blocked in one of the system calls numbered calls (as
// /proc/PID/syscall shows them: the number, then the first argument); false
// on time-out.
bool wait_in_call(int pid, std::initializer_list<std::string> calls);

// True once pid is blocked waiting for a datagram, however the socket
// service waits: every key test for the datagrams before is done by then.
bool wait_for_datagram_wait(int pid);

// True when two terminal modes are the same in every flag and control
// character: "the terminal as it was".
bool same_terminal_mode(const termios& a, const termios& b);

// A key press typed on the terminal and the exit status it must give.
struct key_press_case {
    const char* name;
    const char* keys;
    int status;
};

// The interactive shells a test can run: bash (`bash --norc --noprofile -i`),
// which puts its own saved terminal mode back whenever a job stops, and dash
// (`dash -i`, Debian's /bin/sh), which leaves the terminal as the job left it.
enum class shell_kind { bash, dash };

// True where the shell's program is installed.
bool shell_installed(shell_kind kind);

// An interactive shell on a pseudo-terminal of its own, as a user has it:
// the shell leads the session, the terminal is its controlling terminal, and
// it runs the responder as a job with job control. The test types on the
// terminal's keyboard and reads what the shell shows.
class interactive_shell {
public:
    explicit interactive_shell(shell_kind kind = shell_kind::bash);
    ~interactive_shell();
    interactive_shell(const interactive_shell&) = delete;
    interactive_shell& operator=(const interactive_shell&) = delete;

    // The command line that starts the responder with its standard input
    // from /dev/null and its standard output to output_path(); through a
    // launcher (such as `unshare -pf --mount-proc`) when one is given.
    std::string responder_command(std::string_view launcher = {}) const;
    const std::string& output_path() const { return out_path_; }
    // Everything the responder has written to its output file so far.
    std::string responder_output() const;

    // Types bytes on the terminal's keyboard.
    void type(std::string_view keys);
    // Types keys and waits until they are in the terminal's input queue.
    bool press(std::string_view keys);
    // Prompts the shell has shown so far.
    int prompts();
    // Waits until the shell has shown count prompts in all.
    bool wait_prompts(int count, std::chrono::milliseconds limit = patience);
    // Types a command line and waits for the prompt after it.
    bool run(std::string_view command);
    // Waits until the shell has shown text.
    bool wait_for_screen(std::string_view text, std::chrono::milliseconds limit = patience);
    const std::string& screen();

    // The shell's child running the responder, once it has been exec'd, or
    // the launcher's child that does (its pid as the test sees it).
    int responder_pid(std::chrono::milliseconds limit = patience);
    // True once that process has ended (reaped or a zombie).
    bool ended(int pid);
    // The terminal's mode and foreground process group, as the shell has them.
    termios terminal_mode() const;
    int foreground_group() const;
    int pending_input() const;
    // Closes the terminal's master side: the terminal hangs up, as when its
    // window is closed. The shell and its jobs are left to what follows.
    void hang_up();

private:
    void drain();

    int pid_ = -1;
    int master_ = -1;
    int slave_ = -1;   // the test's own handle on the terminal, for its mode
    std::string out_path_;
    std::string screen_;
};

// For a child between fork and exec of the program under test, or of a
// shell or tool that starts it: every signal at its default action and none
// blocked, as a user's shell gives a program, whatever this test process
// was given (a script's background job or nohup starts it with SIGINT and
// SIGQUIT ignored, which a program keeps across exec). Async-signal-safe.
void default_signals_for_exec();

// Runs a shell command line (sh -c) started with default_signals_for_exec;
// what it wrote to standard output and standard error, or nothing when it
// failed.
std::optional<std::string> command_output(const std::string& line);

// What a terminal shows of text: its output processing turns "\n" into
// "\r\n". Other sinks get text as it is.
std::string as_shown(const std::string& text, launch_options::sink output);
