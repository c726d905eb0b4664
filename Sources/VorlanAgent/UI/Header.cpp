/*
 * Shows who and what this computer is: a mark, a title and a centred status line. The constructor
 * creates the widgets without model data, and refresh() then derives the texts and visibility from
 * the model and the phase, so it can be called again after any change. The title and the address
 * are elided when space is short, while the phase label stays on one line.
 */
#include "VorlanAgent/UI/Header.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/UI/ElidedLabel.h"
#include "VorlanAgent/UI/StatusDot.h"
#include "VorlanAgent/UI/TextLabel.h"
#include "VorlanAgent/UI/VorlanMark.h"

namespace vorlan {

Header::Header(QWidget* parent) : QWidget(parent) {
  setObjectName("header");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* mark = new VorlanMark(60, this);
  mark->setObjectName("headerMark");
  column->addWidget(mark, 0, Qt::AlignHCenter);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(6);
  title_ = new ElidedLabel(TextStyle::title, Weight::semibold, Ink::text, this);
  title_->setObjectName("headerTitle");
  title_->setAlignment(Qt::AlignCenter);
  texts->addWidget(title_);

  auto* subtitle = new QHBoxLayout();
  // No automatic spacing, so the explicit gaps below are the whole distance between items.
  subtitle->setSpacing(0);
  // The dot's widget leaves room for its halo beyond the 8-point dot; the gaps below make
  // 7 points between what is seen.
  const int haloRoom = (StatusDot::kSide - StatusDot::kDot) / 2;
  dot_ = new StatusDot(this);
  dot_->setObjectName("statusDot");
  label_ = new TextLabel(QString(), TextStyle::callout, Weight::regular, Ink::secondaryText, this);
  label_->setObjectName("phaseLabel");
  label_->setWordWrap(false);
  label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  separator_ = new TextLabel(QString::fromUtf8("\u00B7"), TextStyle::callout, Weight::regular,
                             Ink::tertiaryText, this);
  separator_->setObjectName("headerSeparator");
  separator_->setWordWrap(false);
  separator_->setAlignment(Qt::AlignCenter);
  email_ = new ElidedLabel(TextStyle::callout, Weight::regular, Ink::secondaryText, this);
  email_->setObjectName("headerEmail");
  // Equal stretches here and at the end keep the line centred.
  subtitle->addStretch(1);
  subtitle->addWidget(dot_);
  // With 4 points of halo room, for example, the layout gap is 3 and the visible gap still 7.
  subtitle->addSpacing(7 - haloRoom);
  subtitle->addWidget(label_);
  subtitle->addSpacing(7);
  subtitle->addWidget(separator_);
  subtitle->addSpacing(7);
  subtitle->addWidget(email_);
  subtitle->addStretch(1);
  texts->addLayout(subtitle);
  column->addLayout(texts);
}

void Header::refresh(AgentModel& model, const AgentPhase& phase) {
  const bool enrolled = model.isEnrolled();
  const QString title = enrolled ? QString::fromStdString(model.deviceName()) : QString("Vorlan");
  const QString label = QString::fromUtf8(phase.label());
  const QString email = QString::fromStdString(model.accountEmail());
  // The address needs both an enrolled computer and a non-empty value; otherwise it and the
  // separator are hidden together.
  const bool showEmail = enrolled && !email.isEmpty();
  title_->setText(title);
  dot_->setPhase(phase);
  label_->setTextIfChanged(label);
  separator_->setVisible(showEmail);
  email_->setVisible(showEmail);
  // Cleared when hidden, so no earlier address stays in the label or its accessible name.
  email_->setText(showEmail ? email : QString());
  // One element for assistive technology, combining what the header shows.
  setAccessibleName(showEmail ? title + ", " + label + ", " + email : title + ", " + label);
}

}  // namespace vorlan
