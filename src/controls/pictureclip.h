#pragma once

#include <QImage>

/// One picture cut into a grid of equal cells, handed out one cell at a time.
/// Cells are numbered row by row from the top left, starting at 0.
class PictureClip
{
public:
    PictureClip() = default;
    PictureClip(const QImage &picture, int rows, int cols);

    void setPicture(const QImage &picture, int rows, int cols);
    QImage Picture() const { return m_picture; }
    int Rows() const { return m_rows; }
    int Cols() const { return m_cols; }
    int CellWidth() const;
    int CellHeight() const;
    int cellCount() const { return m_rows * m_cols; }

    /// A copy of cell `index`; a null image when there is no such cell.
    QImage GraphicCell(int index) const;

private:
    QImage m_picture;
    int m_rows = 0;
    int m_cols = 0;
};
