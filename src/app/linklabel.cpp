#include "app/linklabel.h"

#include <QMouseEvent>
#include <QStyle>

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setCursor(Qt::PointingHandCursor);
  QFont underlined = font();
  underlined.setUnderline(true);
  setFont(underlined);
  QPalette linkColours = palette();
  linkColours.setColor(QPalette::WindowText, linkColours.color(QPalette::Link));
  setPalette(linkColours);
  UpdateClickArea();
}

QRect LinkLabel::TextArea() const {
  return style()->itemTextRect(fontMetrics(), contentsRect(), static_cast<int>(alignment()),
                               isEnabled(), text());
}

void LinkLabel::UpdateClickArea() {
  // The label spans the window's width over the bottom of the buttons and
  // counters above it; masked to its text, every other pixel belongs to
  // what lies beneath, for clicks and for the hand cursor alike.
  const QRect area = TextArea();
  if (!area.isEmpty()) setMask(QRegion(area));
}

void LinkLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  UpdateClickArea();
}

void LinkLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    UpdateClickArea();
  }
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  // A press that is dragged off the text and released elsewhere is no click.
  if (event->button() == Qt::LeftButton && TextArea().contains(event->position().toPoint())) {
    emit clicked();
  }
  QLabel::mouseReleaseEvent(event);
}
