// The Vextrel module for OBS Studio: a "clip that" hotkey, a clip job for every
// replay OBS saves, and the Vextrel dialog under Tools.
//
// Threads: OBS calls the hotkey on its hotkey thread or, for obs-websocket's
// TriggerHotkeyByName, on a websocket thread; frontend events come on the UI
// thread; the controller calls back from its own threads. Everything that
// touches the user interface (dialog.h) is posted to the UI thread.
#include <filesystem>
#include <memory>
#include <optional>

#include <obs-frontend-api.h>
#include <obs-module.h>

#include "dialog.h"
#include "facecam.h"
#include "vextrel_obs/controller.h"
#include "vextrel_platform/folders.h"
#include "vextrel_platform/module_file.h"
#include "vextrel_platform/path_text.h"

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
namespace ui = vextrel::obs::ui;

constexpr const char* HOTKEY_NAME = "vextrel.clip_that";
constexpr const char* SAVE_KEY = "vextrel-obs";

obs_hotkey_id g_hotkey = OBS_INVALID_HOTKEY_ID;
std::unique_ptr<Controller> g_controller;

void log_line(const std::string& text) {
  blog(LOG_INFO, "[vextrel-obs] %s", text.c_str());
}

// A message for the user: OBS's log and the user interface (see dialog.h).
void tell(const std::string& text) {
  blog(LOG_INFO, "[vextrel-obs] user: %s", text.c_str());
  ui::post([text] { ui::show_message(text); });
}

fs::path module_dir() {
  return vextrel::this_module_file().parent_path();
}

// The install prefix where Vextrel is looked for (see find_program in vextrel_obs/setup.h);
// empty when it names an unset variable.
fs::path install_prefix() {
  auto prefix = vextrel::obs::expand_environment_references(VEXTREL_OBS_INSTALL_PREFIX,
                                                            vextrel::environment_value);
  return prefix ? vextrel::utf8_path(*prefix).make_preferred() : fs::path();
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
      // The facecam is read here, on OBS's UI thread, while the scene the replay ends on is
      // still the program.
      const std::optional<vextrel::FacecamRect> facecam = vextrel::obs::program_facecam(
          g_controller ? g_controller->settings().facecam_source : std::string());
      if (facecam) log_line("facecam at " + vextrel::facecam_text(*facecam));
      if (g_controller) g_controller->clip(replay, current_scene_name(), facecam);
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
      ui::stop();
      break;
    }
    default:
      break;
  }
}

void show_dialog(void*) {
  if (g_controller) ui::show_dialog(*g_controller);
}

}  // namespace

bool obs_module_load(void) {
  ui::start();
  auto search = vextrel::obs::find_program(module_dir(), install_prefix(),
                                           vextrel::environment_value("PATH").value_or(""));
  ControllerOptions options;
  options.program = search.found;
  options.program_problem = vextrel::obs::not_found_text(search);
  options.settings_file = config_path("settings.json");
  options.work_dir = config_path("runs");
  options.log = log_line;
  options.notify = tell;
  options.changed = [] { ui::post([] { ui::update_dialog(); }); };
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
