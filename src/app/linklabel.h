// A label that reacts to a click, shown as a hyperlink.
#pragma once

#include <QLabel>

class LinkLabel final : public QLabel {
  Q_OBJECT
  Q_DISABLE_COPY(LinkLabel)

 public:
  explicit LinkLabel(const QString& text, QWidget* parent = nullptr);

  // Where the text stands within the label: the only part that takes clicks.
  QRect TextArea() const;

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void UpdateClickArea();
};
