// The plugin's user interface: the "Vextrel" dialog under OBS's Tools menu and the messages
// for the user, on OBS's UI thread.
//   dialog.cpp: Qt widgets, with OBS's own Qt (Linux); messages go to OBS's status bar.
//   dialog_win32.cpp: native Win32 windows, without Qt (Windows); the dialog is owned by OBS's
//     main window and shows the newest message in a line of its own.
// OBS's log gets every message from plugin.cpp, on every system.
#pragma once

#include <functional>
#include <string>

#include "vextrel_obs/controller.h"

namespace vextrel::obs::ui {

// At module load, before anything is posted.
void start();
// Runs `work` on OBS's UI thread later, unless OBS is closing (stop() ran). Any thread.
void post(std::function<void()> work);
// Shows a message for the user. UI thread.
void show_message(const std::string& text);
// Opens the dialog (or brings it to the front), over OBS's main window. UI thread.
void show_dialog(Controller& controller);
// Shows the controller's state in the dialog when it is open. UI thread.
void update_dialog();
// OBS is closing: the dialog goes, and nothing posted runs any more. UI thread.
void stop();

}  // namespace vextrel::obs::ui
