// The stand-in obs-frontend-api.dll: the frontend functions the module calls, each recorded
// in the log through the stand-in obs.dll.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <obs-frontend-api.h>

#include "stand_in.h"

namespace {

// Guards the callback lists, the menu items and the last replay's path. It is not recursive, so
// the functions below that call back into the module let go of it first.
std::mutex g_mutex;
std::vector<std::pair<obs_frontend_event_cb, void*>> g_event_callbacks;
std::vector<std::pair<obs_frontend_save_cb, void*>> g_save_callbacks;
std::vector<std::pair<obs_frontend_cb, void*>> g_menu_items;
void* g_main_window = nullptr;
std::string g_last_replay;
// Holds the state set by stand_in_set_replay_buffer, and moves to 2 when the module starts the
// buffer.
int g_replay_buffer = 0;
int g_scene = 0;  // its address stands for the current scene
int g_output = 0;  // its address stands for the replay buffer output

void record(const std::string& line) {
  stand_in_record(line.c_str());
}

std::string text(const char* value) {
  return value ? value : "(null)";
}

}  // namespace

// The module's calls.

void obs_frontend_add_event_callback(obs_frontend_event_cb callback, void* private_data) {
  // Records before taking the lock, so g_mutex is not held while the log file is written.
  record("obs_frontend_add_event_callback");
  std::lock_guard lock(g_mutex);
  g_event_callbacks.emplace_back(callback, private_data);
}

void obs_frontend_add_save_callback(obs_frontend_save_cb callback, void* private_data) {
  record("obs_frontend_add_save_callback");
  std::lock_guard lock(g_mutex);
  g_save_callbacks.emplace_back(callback, private_data);
}

void obs_frontend_add_tools_menu_item(const char* name, obs_frontend_cb callback,
                                      void* private_data) {
  record("obs_frontend_add_tools_menu_item " + text(name));
  std::lock_guard lock(g_mutex);
  g_menu_items.emplace_back(callback, private_data);
}

obs_source_t* obs_frontend_get_current_scene() {
  record("obs_frontend_get_current_scene");
  // Never null, but only a token: it points to an int, so code may compare it or pass it on but
  // must not read a source through it.
  return reinterpret_cast<obs_source_t*>(&g_scene);
}

char* obs_frontend_get_last_replay() {
  record("obs_frontend_get_last_replay");
  std::lock_guard lock(g_mutex);
  // An empty path means that no replay has been set yet, which the module sees as null.
  if (g_last_replay.empty()) return nullptr;
  // A fresh copy for the caller to free, so a later stand_in_set_last_replay cannot change it.
  char* out = static_cast<char*>(std::malloc(g_last_replay.size() + 1));
  std::memcpy(out, g_last_replay.c_str(), g_last_replay.size() + 1);
  return out;
}

void* obs_frontend_get_main_window_handle() {
  record("obs_frontend_get_main_window_handle");
  return g_main_window;
}

obs_output_t* obs_frontend_get_replay_buffer_output() {
  record("obs_frontend_get_replay_buffer_output");
  // State 1 gives an output here while obs_frontend_replay_buffer_active says false; state 2 gives
  // an output and true; state 0 gives null and false.
  return g_replay_buffer > 0 ? reinterpret_cast<obs_output_t*>(&g_output) : nullptr;
}

bool obs_frontend_replay_buffer_active() {
  record("obs_frontend_replay_buffer_active");
  return g_replay_buffer == 2;
}

// Only logs the request. No saved event follows by itself: the loader's replay= step sets the path
// and then sends it.
void obs_frontend_replay_buffer_save() {
  record("obs_frontend_replay_buffer_save");
}

void obs_frontend_replay_buffer_start() {
  record("obs_frontend_replay_buffer_start");
  // Takes effect at once and sends no event to the callbacks.
  g_replay_buffer = 2;
}

// The loader's entry points.

void stand_in_set_main_window(void* hwnd) {
  g_main_window = hwnd;
}

void stand_in_set_last_replay(const char* path) {
  std::lock_guard lock(g_mutex);
  g_last_replay = text(path);
}

void stand_in_set_replay_buffer(int state) {
  g_replay_buffer = state;
}

void stand_in_frontend_event(int event) {
  std::vector<std::pair<obs_frontend_event_cb, void*>> callbacks;
  {
    std::lock_guard lock(g_mutex);
    // Works on a copy so that the lock is free during the calls: a callback that asks for the last
    // replay takes g_mutex itself and would otherwise deadlock. A callback added during an event
    // first hears the next one.
    callbacks = g_event_callbacks;
  }
  for (auto& [callback, data] : callbacks)
    callback(static_cast<obs_frontend_event>(event), data);
}

bool stand_in_click_tools_menu_item(int index) {
  std::pair<obs_frontend_cb, void*> item;
  {
    std::lock_guard lock(g_mutex);
    // Items are counted from 0 in the order they were added. The negative test comes first,
    // because the cast would turn -1 into a huge index.
    if (index < 0 || static_cast<std::size_t>(index) >= g_menu_items.size()) return false;
    item = g_menu_items[static_cast<std::size_t>(index)];
  }
  // Called without the lock, on the copied pair, so the click may add menu items or call other
  // frontend functions.
  item.first(item.second);
  return true;
}
