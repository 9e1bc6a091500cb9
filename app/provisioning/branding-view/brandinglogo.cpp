/*
 * Setting a different image signals the change and schedules a repaint, which works out the target
 * rectangle from the item's current size.
 */
#include "brandinglogo.hpp"

#include <QPainter>

BrandingLogo::BrandingLogo(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void BrandingLogo::setImage(const QImage& image) {
    // Compares identity, not pixels: a copy sharing the same data is skipped.
    if (image.cacheKey() == image_.cacheKey()) return;
    image_ = image;
    emit imageChanged();
    update();
}

void BrandingLogo::paint(QPainter* painter) {
    if (image_.isNull() || width() <= 0 || height() <= 0) return;
    QSizeF size = image_.size();
    // A 200 by 100 image in a 50 by 50 item becomes 50 by 25, with 12.5 left above and below.
    size.scale(width(), height(), Qt::KeepAspectRatio);
    const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(target, image_);
}

#include "moc_brandinglogo.cpp"
