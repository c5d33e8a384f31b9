// The stand-in OBS's own entry points, beside the OBS functions that its obs.dll and
// obs-frontend-api.dll export for the module (exactly those of plugins/obs/windows/*.def).
// The loader drives the module through them; every OBS call the module makes is recorded as
// one line of the log file named by VEXTREL_OBS_HOST_LOG.
#pragma once

#ifdef VEXTREL_STAND_IN_OBS
#define STAND_IN_OBS_API extern "C" __declspec(dllexport)
#else
#define STAND_IN_OBS_API extern "C" __declspec(dllimport)
#endif
#ifdef VEXTREL_STAND_IN_FRONTEND
#define STAND_IN_FRONTEND_API extern "C" __declspec(dllexport)
#else
#define STAND_IN_FRONTEND_API extern "C" __declspec(dllimport)
#endif

// obs.dll
// Appends one line to the log (any thread).
STAND_IN_OBS_API void stand_in_record(const char* line);
// Runs the UI tasks queued so far (obs_queue_task(OBS_TASK_UI)); returns how many ran. The
// thread that calls it is OBS's UI thread.
STAND_IN_OBS_API int stand_in_run_ui_tasks(void);
// Calls the registered frontend hotkey's function, as OBS's hotkey thread does.
STAND_IN_OBS_API bool stand_in_press_hotkey(bool pressed);

// obs-frontend-api.dll
STAND_IN_FRONTEND_API void stand_in_set_main_window(void* hwnd);
STAND_IN_FRONTEND_API void stand_in_set_last_replay(const char* path);
// 0: no replay buffer output; 1: one that is not running; 2: a running one.
STAND_IN_FRONTEND_API void stand_in_set_replay_buffer(int state);
// Calls every frontend event callback with `event` (an obs_frontend_event).
STAND_IN_FRONTEND_API void stand_in_frontend_event(int event);
// Calls the callback of the Tools menu item at `index`; false when there is none.
STAND_IN_FRONTEND_API bool stand_in_click_tools_menu_item(int index);
