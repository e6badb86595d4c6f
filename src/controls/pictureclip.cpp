/*
 * Cuts one picture into a rows-by-columns grid of equal cells and copies cells out. Row and column
 * counts below 1 are stored as 0, so sizes come out 0 and every cell lookup yields a null image.
 */
#include "pictureclip.h"

PictureClip::PictureClip(const QImage &picture, int rows, int cols)
{
    setPicture(picture, rows, cols);
}

void PictureClip::setPicture(const QImage &picture, int rows, int cols)
{
    m_picture = picture;
    m_rows = rows > 0 ? rows : 0;
    m_cols = cols > 0 ? cols : 0;
}

int PictureClip::CellWidth() const
{
    return m_cols > 0 ? m_picture.width() / m_cols : 0;
}

int PictureClip::CellHeight() const
{
    return m_rows > 0 ? m_picture.height() / m_rows : 0;
}

QImage PictureClip::GraphicCell(int index) const
{
    if (index < 0 || index >= cellCount() || m_picture.isNull())
        return QImage();
    const int w = CellWidth();
    const int h = CellHeight();
    // With 3 columns, cell 4 is at column 4 % 3 = 1 and row 4 / 3 = 1. Cell sizes are rounded
    // down, so leftover pixels at the right or bottom are never handed out.
    return m_picture.copy((index % m_cols) * w, (index / m_cols) * h, w, h);
}
