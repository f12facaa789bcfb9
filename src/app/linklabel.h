// A label that reacts to a click, shown as a hyperlink.
#pragma once

#include <QLabel>

class LinkLabel final : public QLabel {
  Q_OBJECT
  Q_DISABLE_COPY(LinkLabel)

 public:
  explicit LinkLabel(const QString& text, QWidget* parent = nullptr);

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};
