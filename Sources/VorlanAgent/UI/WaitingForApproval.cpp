/*
 * Builds the step that shows an enrollment code while its approval is awaited, and refreshes it in
 * place. The constructor lays out the widgets with an empty code label, then setCode() fills it,
 * as it does for each later code. The buttons below the code start operations looked up in the
 * shared context at click time. copy() writes the clipboard itself and uses the context's executor
 * to take the check mark back.
 */
#include "VorlanAgent/UI/WaitingForApproval.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QShortcut>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/IconLabel.h"
#include "VorlanAgent/UI/Spinner.h"
#include "VorlanAgent/UI/TextLabel.h"
#include "VorlanAgent/UI/ViewContext.h"

namespace vorlan {

using namespace std::chrono_literals;

namespace {

// User-perceived characters, so that a code with combining marks counts as people read it.
QStringList characters(const QString& text) {
  QStringList out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int start = 0;
  // The finder starts at position 0 and returns -1 once past the end, so an empty text gives an
  // empty list. An "e" followed by a combining accent comes out as one entry.
  for (int end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
    if (end > start) out << text.mid(start, end - start);
    start = end;
  }
  return out;
}

// The rounded box behind the code, in the accent at 10 %.
class CodeBox final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = Brand::accent();
    fill.setAlphaF(0.1f);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 14, 14);
  }
};

}  // namespace

QString WaitingForApproval::displayForm(const QString& userCode) {
  const QStringList chars = characters(userCode);
  // Counted in perceived characters: "ABCD1234" becomes "ABCD-1234", while a nine-character
  // "ABCD-1234" passes through as it is and gets no second hyphen.
  if (chars.size() != 8) return userCode;
  return chars.mid(0, 4).join(QString()) + "-" + chars.mid(4, 4).join(QString());
}

QString WaitingForApproval::spokenForm(const QString& userCode) {
  // "AB12" becomes "Code A B 1 2", which keeps a screen reader from reading the code as one word.
  return "Code " + characters(userCode).join(' ');
}

WaitingForApproval::WaitingForApproval(ViewContext& context, const EnrollmentCode& code, QWidget* parent)
    : QWidget(parent), context_(context) {
  setObjectName("waitingForApproval");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);

  auto* title = new IconLabel("Approve in your browser", "person.badge.key.fill", Ink::accentInk,
                              TextStyle::title3, Weight::semibold, this);
  title->setObjectName("waitingTitle");
  column->addWidget(title);

  auto* instruction = new TextLabel("Check that your browser shows this code, then approve.", TextStyle::body,
                                    Weight::regular, Ink::secondaryText, this);
  instruction->setObjectName("waitingInstruction");
  column->addWidget(instruction);

  auto* box = new CodeBox(this);
  box->setObjectName("codeBox");
  auto* boxRow = new QHBoxLayout(box);
  boxRow->setContentsMargins(16, 14, 16, 14);
  codeLabel_ = new TextLabel(QString(), TextStyle::largeTitle, Weight::semibold, Ink::text, box);
  codeLabel_->setObjectName("userCode");
  codeLabel_->setWordWrap(false);
  codeLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont mono = Theme::font(TextStyle::largeTitle, Weight::semibold);
  mono.setFamily("DejaVu Sans Mono");
  // Lets Qt pick another fixed-width family where the named one is not installed.
  mono.setStyleHint(QFont::Monospace);
  mono.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  codeLabel_->setFont(mono);
  boxRow->addWidget(codeLabel_);
  boxRow->addStretch(1);
  copyButton_ = new GlassButton(QString(), box);
  copyButton_->setObjectName("copyButton");
  copyButton_->setControlSize(BrandButton::ControlSize::large);
  copyButton_->setToolTip("Copy code");
  copyButton_->setMinimumWidth(18 + 2 * 14);
  connect(copyButton_, &QAbstractButton::clicked, this, &WaitingForApproval::copy);
  boxRow->addWidget(copyButton_);
  column->addWidget(box);

  auto* actions = new QHBoxLayout();
  auto* open = new ProminentButton("Open browser again", Ink::accent, this);
  open->setObjectName("openBrowserButton");
  open->setControlSize(BrandButton::ControlSize::large);
  connect(open, &QAbstractButton::clicked, this, [this] {
    // An unset std::function throws when called, so it is tested first.
    if (context_.actions.openApprovalPage) context_.actions.openApprovalPage();
  });
  auto* cancel = new GlassButton("Cancel", this);
  cancel->setObjectName("cancelButton");
  cancel->setControlSize(BrandButton::ControlSize::large);
  connect(cancel, &QAbstractButton::clicked, this, [this] {
    if (context_.actions.cancelAddToAccount) context_.actions.cancelAddToAccount();
  });
  // The shortcut reacts anywhere in the window, not just with focus on Cancel, and as the button's
  // child it is deleted with it.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), cancel);
  connect(escape, &QShortcut::activated, cancel, &BrandButton::triggerFromShortcut);
  auto* spinner = new Spinner(16, Ink::secondaryText, this);
  spinner->setObjectName("waitingSpinner");
  spinner->setAccessibleName("Waiting for approval");
  actions->addWidget(open);
  actions->addWidget(cancel);
  actions->addStretch(1);
  actions->addWidget(spinner);
  column->addLayout(actions);

  // Gives the copy button its first symbol and accessible name; it was created without text.
  setCopied(false);
  setCode(code);
}

WaitingForApproval::~WaitingForApproval() {
  // Keeps pending check mark resets from outliving the view.
  for (auto& h : resets_) h.cancel();
}

void WaitingForApproval::setCode(const EnrollmentCode& code) {
  code_ = code;
  const QString userCode = QString::fromStdString(code.userCode);
  codeLabel_->setText(displayForm(userCode));
  codeLabel_->setAccessibleName(spokenForm(userCode));
}

void WaitingForApproval::copy() {
  auto* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  // The clipboard gets the grouped form with its hyphen, the same text the label shows.
  clipboard->setText(displayForm(QString::fromStdString(code_.userCode)));
  setCopied(true);
  // Each press has its own reset; none cancels an earlier one.
  QPointer<WaitingForApproval> self(this);
  // After presses at 0 s and 1 s the check mark goes at 1.5 s, and the second reset at 2.5 s finds
  // it already gone.
  resets_.push_back(context_.executor.postAfter(1500ms, [self] {
    if (self) self->setCopied(false);
  }));
  // Drops the handles of resets that are over, so that repeated presses do not grow the list.
  std::erase_if(resets_, [](const TaskHandle& h) { return !h.isActive(); });
}

void WaitingForApproval::setCopied(bool copied) {
  copied_ = copied;
  copyButton_->setSymbol(copied ? "checkmark" : "doc.on.doc");
  copyButton_->setAccessibleName(copied ? "Copied" : "Copy code");
}

}  // namespace vorlan
