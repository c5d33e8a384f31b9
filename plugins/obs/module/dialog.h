// The "Vextrel" dialog under OBS's Tools menu.
#pragma once

#include <QDialog>

#include "vextrel_obs/controller.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace vextrel::obs {

class VextrelDialog : public QDialog {
 public:
  VextrelDialog(Controller& controller, QWidget* parent);
  // Shows the controller's state; called on the UI thread whenever it changed.
  void update_view();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void fill_choices(QComboBox* box, const std::vector<std::string>& names,
                    const std::string& account_choice, const std::string& chosen);
  void save_choices();

  Controller& controller_;
  bool updating_ = false;
  QLabel* account_;
  QLabel* limits_;
  QPushButton* link_;
  QPushButton* cancel_link_;
  QPushButton* unlink_;
  QLabel* link_info_;
  QComboBox* length_;
  QComboBox* layout_;
  QComboBox* style_;
  QComboBox* font_;
  QLineEdit* folder_;
  QLabel* formatted_folder_;
  QListWidget* recent_;
  QLabel* last_clip_;
};

}  // namespace vextrel::obs
