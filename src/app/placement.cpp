#include "app/placement.h"

#include <QPoint>
#include <algorithm>
#include <array>

namespace {

// Between the two frames, so that neither edge hides the other.
constexpr int kGap = 8;

// The rect of the size, moved by as little as it takes to lie inside
// `within` (its top left kept inside when it is the larger).
QRect MovedInto(QRect rect, const QRect& within) {
  rect.moveLeft(std::max(std::min(rect.left(), within.right() + 1 - rect.width()), within.left()));
  rect.moveTop(std::max(std::min(rect.top(), within.bottom() + 1 - rect.height()), within.top()));
  return rect;
}

}  // namespace

QRect PlaceBeside(const QRect& beside, QSize wanted, QSize least, const QRect& screen) {
  // The room right of, left of, below and above the other window; a
  // window there stands at the other's edge, level with its top or left.
  const std::array<QRect, 4> rooms{
      QRect(QPoint(beside.right() + 1 + kGap, screen.top()), screen.bottomRight()),
      QRect(screen.topLeft(), QPoint(beside.left() - 1 - kGap, screen.bottom())),
      QRect(QPoint(screen.left(), beside.bottom() + 1 + kGap), screen.bottomRight()),
      QRect(screen.topLeft(), QPoint(screen.right(), beside.top() - 1 - kGap)),
  };
  const auto start = [&](std::size_t side, QSize size) {
    switch (side) {
      case 0:
        return QPoint(beside.right() + 1 + kGap, beside.top());
      case 1:
        return QPoint(beside.left() - kGap - size.width(), beside.top());
      case 2:
        return QPoint(beside.left(), beside.bottom() + 1 + kGap);
      default:
        return QPoint(beside.left(), beside.top() - kGap - size.height());
    }
  };
  QRect best;
  long long bestArea = 0;
  for (std::size_t side = 0; side < rooms.size(); ++side) {
    const QRect& room = rooms[side];
    if (room.width() < least.width() || room.height() < least.height()) continue;
    const QSize size = wanted.boundedTo(room.size());
    const long long area = static_cast<long long>(size.width()) * size.height();
    if (area <= bestArea) continue;
    bestArea = area;
    best = MovedInto(QRect(start(side, size), size), room);
  }
  if (bestArea > 0) return best;
  const QSize size = wanted.boundedTo(screen.size());
  return MovedInto(QRect(start(0, size), size), screen);
}
