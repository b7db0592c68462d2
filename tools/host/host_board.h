// The page of the host: a minimal Composite widget that keeps its children
// where they were put (XtNx/XtNy) and grants every geometry request, as a
// page lays out plug-in areas at fixed places.
#ifndef NPORX_HOST_BOARD_H
#define NPORX_HOST_BOARD_H

#include <X11/Intrinsic.h>

extern WidgetClass hostBoardWidgetClass;

#endif
