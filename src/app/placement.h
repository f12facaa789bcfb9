// Where a window opens beside another: the results window's first place.
#pragma once

#include <QRect>
#include <QSize>

// The place for a window of `wanted` size (frame included) beside the
// window whose frame is `beside`, wholly inside `screen` (the screen's
// available area). Of the sides with room for at least `least`, the one
// where the most of the window shows, the window cut to the room there;
// with no such side, the wanted size cut to the screen, on it.
QRect PlaceBeside(const QRect& beside, QSize wanted, QSize least, const QRect& screen);
