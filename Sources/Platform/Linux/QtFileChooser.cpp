/*
 * Shows one file dialog at a time and reports its outcome through the completion given to open().
 * open_ holds the pending request. cancel(), which a second open() and the destructor also go
 * through, empties it before rejecting the dialog, so the finished handler finds no request and
 * that completion is dropped uncalled.
 */
#include "Platform/Linux/QtFileChooser.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>

namespace vorlan::platform {

struct QtFileChooser::Open {
  // The dialog deletes itself once closed, so this guarded pointer turns null instead of dangling.
  QPointer<QFileDialog> dialog;
  Completion completion;
};

QtFileChooser::QtFileChooser() = default;

QtFileChooser::~QtFileChooser() { cancel(); }

QFileDialog* QtFileChooser::dialog() const { return open_ ? open_->dialog.data() : nullptr; }

void QtFileChooser::open(const Texts& texts, Completion completion) {
  cancel();
  auto* dialog = new QFileDialog(nullptr, QString::fromStdString(texts.title));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(texts.prompt));
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
    auto* message = new QLabel(QString::fromStdString(texts.message), dialog);
    message->setWordWrap(true);
    message->setObjectName("vorlanChooserMessage");
    grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
  }
  open_ = std::make_unique<Open>(Open{dialog, std::move(completion)});
  Open* current = open_.get();
  QObject::connect(dialog, &QDialog::finished, dialog, [this, dialog, current](int result) {
    // Compares the request too, so a dialog that finishes late cannot answer for a newer one.
    if (!open_ || open_.get() != current) return;
    // The request is taken out and cleared before the completion runs, so the completion may call
    // open() again.
    auto done = std::move(open_->completion);
    open_.reset();
    std::optional<std::filesystem::path> chosen;
    if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
      chosen = std::filesystem::path(dialog->selectedFiles().first().toStdString());
    if (done) done(std::move(chosen));
  });
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void QtFileChooser::cancel() {
  if (!open_) return;
  auto closing = std::move(open_);
  if (closing->dialog) closing->dialog->reject();
}

}  // namespace vorlan::platform
