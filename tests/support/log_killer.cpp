#include "support/log_killer.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "support/engine_log.h"

namespace {

long now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

} // namespace

LogKiller::LogKiller(const std::string &log, const std::string &event, int delay_ms, pid_t target,
                     size_t skip, int patience_ms)
{
    watch_ = std::thread([this, log, event, delay_ms, target, skip, patience_ms] {
        long give_up = now_ms() + patience_ms;
        while (!stop_ && now_ms() < give_up) {
            std::vector<EngineEvent> events = read_engine_log(log);
            bool seen = false;
            for (size_t i = skip; i < events.size() && !seen; i++)
                seen = events[i].event == event;
            if (seen) {
                long at = now_ms();
                usleep(static_cast<useconds_t>(delay_ms) * 1000);
                killed_ = kill(target, SIGKILL) == 0;
                late_ms_ = now_ms() - at;
                return;
            }
            /* Short: the moments that matter are a few milliseconds apart. */
            usleep(500);
        }
    });
}

LogKiller::~LogKiller()
{
    stop_ = true;
    if (watch_.joinable())
        watch_.join();
}

bool LogKiller::wait()
{
    if (watch_.joinable())
        watch_.join();
    return killed_;
}
