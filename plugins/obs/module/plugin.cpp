// The Vextrel module for OBS Studio: a "clip that" hotkey, a clip job for every
// replay OBS saves, and the Vextrel dialog under Tools.
//
// Threads: OBS calls the hotkey on its hotkey thread or, for obs-websocket's
// TriggerHotkeyByName, on a websocket thread; frontend events come on the UI
// thread; the controller calls back from its own threads. Everything that
// touches Qt is posted to the UI thread through `g_ui`.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include <QAction>
#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <QStatusBar>

#include <obs-frontend-api.h>
#include <obs-module.h>

#include "dialog.h"
#include "vextrel_obs/controller.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("vextrel-obs", "en-US")

MODULE_EXPORT const char* obs_module_name(void) {
  return "Vextrel";
}
MODULE_EXPORT const char* obs_module_description(void) {
  return "Clip the replay buffer into vertical Shorts with Vextrel.";
}

namespace {

namespace fs = std::filesystem;
using vextrel::obs::Controller;
using vextrel::obs::ControllerOptions;
using vextrel::obs::VextrelDialog;

constexpr const char* HOTKEY_NAME = "vextrel.clip_that";
constexpr const char* SAVE_KEY = "vextrel-obs";

obs_hotkey_id g_hotkey = OBS_INVALID_HOTKEY_ID;
std::unique_ptr<Controller> g_controller;
QPointer<VextrelDialog> g_dialog;

std::mutex g_ui_mutex;
QObject* g_ui = nullptr;  // lives on the UI thread; gone once OBS is closing

void log_line(const std::string& text) {
  blog(LOG_INFO, "[vextrel-obs] %s", text.c_str());
}

// Runs `work` on the UI thread, unless OBS is closing.
template <class F>
void on_ui(F&& work) {
  std::lock_guard lock(g_ui_mutex);
  if (g_ui) QMetaObject::invokeMethod(g_ui, std::forward<F>(work), Qt::QueuedConnection);
}

// A message for the user: OBS's status bar and its log.
void tell(const std::string& text) {
  blog(LOG_INFO, "[vextrel-obs] user: %s", text.c_str());
  on_ui([text] {
    auto* main = static_cast<QMainWindow*>(obs_frontend_get_main_window());
    if (main && main->statusBar())
      main->statusBar()->showMessage(QString::fromStdString("Vextrel: " + text), 30000);
  });
}

fs::path module_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&obs_module_load), &info) && info.dli_fname)
    return fs::path(info.dli_fname).parent_path();
  return {};
}

std::string config_path(const char* name) {
  char* path = obs_module_config_path(name);
  std::string out = path ? path : "";
  bfree(path);
  return out;
}

void clip_that(void*, obs_hotkey_id, obs_hotkey_t*, bool pressed) {
  if (!pressed) return;
  obs_output_t* replay = obs_frontend_get_replay_buffer_output();
  if (!replay) {
    tell("OBS's replay buffer is off. Turn it on in Settings → Output → Replay Buffer.");
    return;
  }
  obs_output_release(replay);
  if (!obs_frontend_replay_buffer_active()) {
    obs_frontend_replay_buffer_start();
    tell("Starting the replay buffer. Press the hotkey again in a few seconds to clip.");
    return;
  }
  log_line("clip that: saving the replay");
  obs_frontend_replay_buffer_save();
}

void save_hotkey(obs_data_t* save_data, bool saving, void*) {
  if (saving) {
    obs_data_t* mine = obs_data_create();
    obs_data_array_t* keys = obs_hotkey_save(g_hotkey);
    obs_data_set_array(mine, "clip_that", keys);
    obs_data_set_obj(save_data, SAVE_KEY, mine);
    obs_data_array_release(keys);
    obs_data_release(mine);
  } else {
    obs_data_t* mine = obs_data_get_obj(save_data, SAVE_KEY);
    obs_data_array_t* keys = mine ? obs_data_get_array(mine, "clip_that") : nullptr;
    if (keys) obs_hotkey_load(g_hotkey, keys);
    obs_data_array_release(keys);
    obs_data_release(mine);
  }
}

std::string current_scene_name() {
  obs_source_t* scene = obs_frontend_get_current_scene();
  std::string name = scene && obs_source_get_name(scene) ? obs_source_get_name(scene) : "";
  obs_source_release(scene);
  return name;
}

void on_event(enum obs_frontend_event event, void*) {
  switch (event) {
    case OBS_FRONTEND_EVENT_REPLAY_BUFFER_SAVED: {
      char* path = obs_frontend_get_last_replay();
      std::string replay = path ? path : "";
      bfree(path);
      log_line("replay saved: " + replay);
      if (g_controller) g_controller->clip(replay, current_scene_name());
      break;
    }
    case OBS_FRONTEND_EVENT_EXIT: {
      // Queries end here; clip jobs go on by themselves (see the controller).
      if (g_controller) {
        int clips = g_controller->running_clips();
        if (clips > 0)
          log_line(std::to_string(clips) + " clip job(s) still running; they finish on their own");
        g_controller->shutdown();
      }
      delete g_dialog.data();
      std::lock_guard lock(g_ui_mutex);
      delete g_ui;
      g_ui = nullptr;
      break;
    }
    default:
      break;
  }
}

void show_dialog(void*) {
  if (!g_controller) return;
  if (!g_dialog) {
    auto* main = static_cast<QWidget*>(obs_frontend_get_main_window());
    g_dialog = new VextrelDialog(*g_controller, main);
  }
  g_dialog->show();
  g_dialog->raise();
  g_dialog->activateWindow();
}

}  // namespace

bool obs_module_load(void) {
  {
    std::lock_guard lock(g_ui_mutex);
    g_ui = new QObject();
  }
  const char* path_env = std::getenv("PATH");
  auto search = vextrel::obs::find_program(module_dir(), VEXTREL_OBS_INSTALL_PREFIX,
                                           path_env ? path_env : "");
  ControllerOptions options;
  options.program = search.found;
  options.program_problem = vextrel::obs::not_found_text(search);
  options.settings_file = config_path("settings.json");
  options.work_dir = config_path("runs");
  options.log = log_line;
  options.notify = tell;
  options.changed = [] {
    on_ui([] {
      if (g_dialog) g_dialog->update_view();
    });
  };
  if (search.found)
    log_line("using " + search.found->string());
  else
    blog(LOG_WARNING, "[vextrel-obs] %s", options.program_problem.c_str());
  vextrel::obs::remove_old_runs(options.work_dir);
  g_controller = std::make_unique<Controller>(std::move(options));

  g_hotkey =
      obs_hotkey_register_frontend(HOTKEY_NAME, obs_module_text("ClipThat"), clip_that, nullptr);
  obs_frontend_add_save_callback(save_hotkey, nullptr);
  obs_frontend_add_event_callback(on_event, nullptr);
  obs_frontend_add_tools_menu_item(obs_module_text("ToolsMenu"), show_dialog, nullptr);
  log_line("loaded");
  return true;
}

// The frontend is gone by now, and its callbacks with it.
void obs_module_unload(void) {
  if (g_hotkey != OBS_INVALID_HOTKEY_ID) obs_hotkey_unregister(g_hotkey);
  g_hotkey = OBS_INVALID_HOTKEY_ID;
  if (g_controller) g_controller->shutdown();
  g_controller.reset();
}
