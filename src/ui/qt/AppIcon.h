#pragma once

#include <QIcon>
#include <QPixmap>

namespace vlm {

// The tool's icon, drawn in code so no image file has to travel with the
// executable: a controller chip with an arrow writing into it.
QPixmap DrawAppIcon(int size);
// The icon at the usual sizes (16 to 64 pixels).
QIcon MakeAppIcon();

}  // namespace vlm
