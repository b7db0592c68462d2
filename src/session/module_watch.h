// The module's own watch, for what no instance watches: engines of this
// process that no instance holds any more (a page that went, an engine
// replaced), to be waited for once they end; lock files another browser
// process still held when this one took over their engines; the copies of
// engines that no instance holds, to be removed once those end. An Xt
// timer on the application context of the last instance bound, every two
// seconds, only while any of these is left; removed at shut-down.
#ifndef NPORX_MODULE_WATCH_H
#define NPORX_MODULE_WATCH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the watch when something needs it and it does not run yet. */
void module_watch_arm(void);
/* Removes the watch (module shut-down). */
void module_watch_stop(void);

#ifdef __cplusplus
}
#endif

#endif
