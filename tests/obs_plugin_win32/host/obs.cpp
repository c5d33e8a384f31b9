// The stand-in obs.dll: the libobs functions the module calls, each recorded in the log.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <obs-module.h>

#include "stand_in.h"

namespace {

// Serialises appends to the log, so lines recorded on different threads do not mix. It is not
// recursive: nothing called inside record() may record a line itself.
std::mutex g_log_mutex;
// Guards g_ui_tasks alone. It is never held together with g_log_mutex, as obs_queue_task finishes
// its record() call before it takes this lock.
std::mutex g_tasks_mutex;
std::deque<std::pair<obs_task_t, void*>> g_ui_tasks;
// A single slot: a second registration replaces the first, and null means that there is no hotkey
// to press.
obs_hotkey_func g_hotkey = nullptr;
void* g_hotkey_data = nullptr;
constexpr obs_hotkey_id HOTKEY_ID = 7;

std::string env_text(const wchar_t* name) {
  wchar_t value[4096];
  DWORD n = GetEnvironmentVariableW(name, value, 4096);
  // On success n leaves out the terminator; when the buffer is too small it is the size needed, so
  // n >= 4096 means that value holds no usable text. An unset variable, an empty one and one too
  // long all give "".
  if (n == 0 || n >= 4096) return "";
  // One UTF-16 unit becomes at most three UTF-8 bytes, so four per unit always fit.
  char out[4 * 4096];
  // With an explicit length of n the call writes no terminator, so the string is built from the
  // returned count m.
  int m = WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(n), out, sizeof(out), nullptr,
                              nullptr);
  return std::string(out, static_cast<std::size_t>(m > 0 ? m : 0));
}

// Looks up the log's path and opens and closes the file for each line, so the loader's wait= step
// can read what is there while the module runs. Without a path, or when the file can't be opened,
// the line is dropped silently and the caller goes on.
void record(const std::string& line) {
  std::lock_guard lock(g_log_mutex);
  const std::string file = env_text(L"VEXTREL_OBS_HOST_LOG");
  if (file.empty()) return;
  wchar_t wide[4096];
  // The length -1 takes the terminator along, which CreateFileW needs at the end of the path.
  int n = MultiByteToWideChar(CP_UTF8, 0, file.c_str(), -1, wide, 4096);
  if (n <= 0) return;
  // FILE_APPEND_DATA without general write access puts each write at the end of the file, and
  // OPEN_ALWAYS creates the log at the first line. The share flags let another handle read or
  // write it meanwhile.
  HANDLE out = CreateFileW(wide, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(out);
}

std::string text(const char* value) {
  return value ? value : "(null)";
}

// The caller owns the result. It comes from malloc because bfree() hands its pointer to free, and
// the extra byte holds the terminator.
char* copy(const std::string& value) {
  char* out = static_cast<char*>(std::malloc(value.size() + 1));
  std::memcpy(out, value.c_str(), value.size() + 1);
  return out;
}

}  // namespace

// The module's calls.

void bfree(void* ptr) {
  std::free(ptr);
}

void blog(int log_level, const char* format, ...) {
  char buffer[8192];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 8191 characters plus the terminator.
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  record("blog " + std::to_string(log_level) + " " + buffer);
}

// Hands out no object, and neither do the getters below, so code that calls them must cope with
// null. The two release functions accept that null and do nothing.
obs_data_t* obs_data_create() {
  record("obs_data_create");
  return nullptr;
}
void obs_data_release(obs_data_t*) {}
void obs_data_array_release(obs_data_array_t*) {}
obs_data_array_t* obs_data_get_array(obs_data_t*, const char* name) {
  record("obs_data_get_array " + text(name));
  return nullptr;
}
obs_data_t* obs_data_get_obj(obs_data_t*, const char* name) {
  record("obs_data_get_obj " + text(name));
  return nullptr;
}
void obs_data_set_array(obs_data_t*, const char* name, obs_data_array_t*) {
  record("obs_data_set_array " + text(name));
}
void obs_data_set_obj(obs_data_t*, const char* name, obs_data_t*) {
  record("obs_data_set_obj " + text(name));
}

obs_hotkey_id obs_hotkey_register_frontend(const char* name, const char* description,
                                           obs_hotkey_func func, void* data) {
  record("obs_hotkey_register_frontend " + text(name) + " " + text(description));
  g_hotkey = func;
  g_hotkey_data = data;
  // The same id goes to each registration and comes back in the callback of stand_in_press_hotkey.
  return HOTKEY_ID;
}
void obs_hotkey_unregister(obs_hotkey_id id) {
  record("obs_hotkey_unregister " + std::to_string(id));
  g_hotkey = nullptr;
}
obs_data_array_t* obs_hotkey_save(obs_hotkey_id id) {
  record("obs_hotkey_save " + std::to_string(id));
  return nullptr;
}
void obs_hotkey_load(obs_hotkey_id id, obs_data_array_t*) {
  record("obs_hotkey_load " + std::to_string(id));
}

char* obs_module_get_config_path(obs_module_t*, const char* file) {
  record("obs_module_get_config_path " + text(file));
  // With the variable set to C:/cfg and the file a.json, this gives C:/cfg/a.json.
  return copy(env_text(L"VEXTREL_OBS_HOST_CONFIG") + "/" + text(file));
}
lookup_t* obs_module_load_locale(obs_module_t*, const char* default_locale, const char* locale) {
  record("obs_module_load_locale " + text(default_locale) + " " + text(locale));
  return nullptr;
}
// False reports that no text was found, and the output pointer is left untouched.
bool text_lookup_getstr(lookup_t*, const char*, const char**) {
  return false;
}
void text_lookup_destroy(lookup_t*) {}

void obs_output_release(obs_output_t*) {}
const char* obs_source_get_name(const obs_source_t* source) {
  // Tests the handle only for null and never reads through it, since the current scene that the
  // frontend hands out is merely the address of an int.
  return source ? "Gameplay" : nullptr;
}
void obs_source_release(obs_source_t*) {}

// The facecam walk: this host has no video and no scenes, so it finds none.
bool obs_get_video_info(struct obs_video_info*) {
  return false;
}
obs_scene_t* obs_scene_from_source(const obs_source_t*) {
  return nullptr;
}
// Never calls the callback, so an enumeration ends without a single item.
void obs_scene_enum_items(obs_scene_t*, bool (*)(obs_scene_t*, obs_sceneitem_t*, void*), void*) {}
void obs_sceneitem_group_enum_items(obs_sceneitem_t*,
                                    bool (*)(obs_scene_t*, obs_sceneitem_t*, void*), void*) {}
bool obs_sceneitem_is_group(obs_sceneitem_t*) {
  return false;
}
bool obs_sceneitem_visible(const obs_sceneitem_t*) {
  return false;
}
obs_source_t* obs_sceneitem_get_source(const obs_sceneitem_t*) {
  return nullptr;
}
void obs_sceneitem_get_info(const obs_sceneitem_t*, struct obs_transform_info*) {}
void obs_sceneitem_get_crop(const obs_sceneitem_t*, struct obs_sceneitem_crop*) {}
enum obs_source_type obs_source_get_type(const obs_source_t*) {
  return OBS_SOURCE_TYPE_INPUT;
}
const char* obs_source_get_unversioned_id(const obs_source_t*) {
  return nullptr;
}
uint32_t obs_source_get_width(obs_source_t*) {
  return 0;
}
uint32_t obs_source_get_height(obs_source_t*) {
  return 0;
}

void obs_queue_task(enum obs_task_type type, obs_task_t task, void* param, bool wait) {
  record("obs_queue_task " + std::to_string(static_cast<int>(type)) +
         (wait ? " wait" : " nowait"));
  std::lock_guard lock(g_tasks_mutex);
  // Only UI tasks are kept; other types leave just their log line. The wait flag is logged but
  // does not block: the task runs when the loader next calls stand_in_run_ui_tasks.
  if (type == OBS_TASK_UI) g_ui_tasks.emplace_back(task, param);
}

// The loader's entry points.

void stand_in_record(const char* line) {
  record(text(line));
}

int stand_in_run_ui_tasks() {
  std::deque<std::pair<obs_task_t, void*>> tasks;
  {
    std::lock_guard lock(g_tasks_mutex);
    // Takes the whole queue at once, so the tasks run in order without the lock and may queue
    // more. If three are waiting and the first queues a fourth, this pass returns 3 and the fourth
    // runs in the next one.
    tasks.swap(g_ui_tasks);
  }
  for (auto& [task, param] : tasks) task(param);
  return static_cast<int>(tasks.size());
}

bool stand_in_press_hotkey(bool pressed) {
  if (!g_hotkey) return false;
  // Runs the callback directly on the calling thread, before this function returns.
  g_hotkey(g_hotkey_data, HOTKEY_ID, nullptr, pressed);
  return true;
}
