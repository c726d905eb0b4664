/*
 * Wraps a vertical layout without margins; the caller fills and spaces it.
 */
#include "VorlanAgent/UI/GlassGroup.h"

namespace vorlan {

GlassGroup::GlassGroup(qreal spacing, QWidget* parent) : QWidget(parent), spacing_(spacing) {
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(0, 0, 0, 0);
}

}  // namespace vorlan
