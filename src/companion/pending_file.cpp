#include "pending_file.h"

#include <csignal>
#include <cstddef>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quorvane {

#ifdef _WIN32
wchar_t pending_path[32768];
#else
char pending_name[256];
int pending_folder = -1;
#endif
volatile std::sig_atomic_t pending_present = 0;

namespace {

#ifdef _WIN32

// The signals the C run time raises that end the process.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGBREAK, SIGABRT};
void (*previous_handlers[std::size(ending_signals)])(int) = {};

extern "C" void remove_pending_then_end(int number)
{
    if (pending_present != 0)
        remove_pending_file();
    static_cast<void>(std::signal(number, SIG_DFL));
    static_cast<void>(std::raise(number));
}

#else

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which cannot be caught, and SIGXFSZ, which is ignored instead.
// The real-time signals, which end it too, are added at run time.
constexpr int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// What each signal did before; only those left at their default action are
// covered, so that one the caller ignores (SIGPIPE, or SIGHUP under nohup)
// stays ignored.
struct sigaction previous_actions[NSIG];
bool covered[NSIG];
sigset_t covered_set;
sigset_t mask_before_hold;

extern "C" void remove_pending_then_end(int number)
{
    if (pending_present != 0)
        remove_pending_file();
    // SA_RESETHAND has put back the default action; the signal, held while
    // the handler runs, is delivered again as it returns, and ends the
    // process as it would have.
    static_cast<void>(std::raise(number));
}

void cover(int number, const struct sigaction& action)
{
    struct sigaction current = {};
    covered[number] = sigaction(number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
                      current.sa_handler == SIG_DFL && sigaction(number, &action, &previous_actions[number]) == 0;
}

template <typename Each>
void for_each_ending_signal(Each each)
{
    for (int number : ending_signals)
        each(number);
#ifdef SIGRTMIN
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        each(number);
#endif
}

#endif

}  // namespace

#ifdef _WIN32

void remove_pending_file() { static_cast<void>(DeleteFileW(pending_path)); }

void cover_signals()
{
    for (std::size_t index = 0; index < std::size(ending_signals); ++index)
        previous_handlers[index] = std::signal(ending_signals[index], remove_pending_then_end);
}

void uncover_signals()
{
    for (std::size_t index = 0; index < std::size(ending_signals); ++index)
        static_cast<void>(std::signal(ending_signals[index], previous_handlers[index]));
}

// A console interrupt runs its handler on a thread of its own: there is no
// holding it, and the handler's removal of a file already renamed fails.
void hold_signals() {}
void release_signals() {}

#else

void remove_pending_file() { static_cast<void>(unlinkat(pending_folder, pending_name, 0)); }

void cover_signals()
{
    sigemptyset(&covered_set);
    for_each_ending_signal([](int number) { sigaddset(&covered_set, number); });
    struct sigaction handler = {};
    handler.sa_handler = remove_pending_then_end;
    handler.sa_mask = covered_set;
    handler.sa_flags = SA_RESETHAND;
    for_each_ending_signal([&](int number) { cover(number, handler); });
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    cover(SIGXFSZ, ignore);
}

void uncover_signals()
{
    for (int number = 1; number < NSIG; ++number) {
        if (covered[number])
            static_cast<void>(sigaction(number, &previous_actions[number], nullptr));
        covered[number] = false;
    }
}

void hold_signals() { static_cast<void>(sigprocmask(SIG_BLOCK, &covered_set, &mask_before_hold)); }
void release_signals() { static_cast<void>(sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr)); }

#endif

}  // namespace quorvane
