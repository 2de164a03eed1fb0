// Moving a text message inside its panel many times a second (a scrolling
// banner) costs a repaint and a flush through Qt's backing store each time:
// about 2 % of a core at 40 moves a second, for a strip of 350 x 25 pixels.
// On X11 such a move is drawn by the X server instead: the label's picture
// is kept in a server-side pixmap and copied to its new place, and the rest
// of the panel is filled with the panel's colour. Qt's own painting of the
// panel is held off while the moves go on and resumes shortly after they
// stop, so Qt's picture of the panel is the one left on screen.
#include "ui_internal.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QRegion>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstring>

namespace uil {

namespace {

// How long after the last server-side move Qt paints the panel again.
constexpr int kSettleMs = 250;
// X coordinates and sizes are 16-bit.
constexpr int kMaxSide = 32767;

// What the picture shows; compared on every move, so kept cheap to take.
struct PictureKey {
    QString text;
    QSize size;
    QFont font;
    qint64 labelPalette = 0;
    qint64 panelPalette = 0;
    bool filled = false;
    bool operator==(const PictureKey &o) const {
        return text == o.text && size == o.size && font == o.font &&
               labelPalette == o.labelPalette && panelPalette == o.panelPalette &&
               filled == o.filled;
    }
};

struct ServerPicture {
    QPointer<QWidget> panel;
    QPointer<QLabel> label;
    PictureKey key;
    xcb_connection_t *conn = nullptr;
    xcb_window_t window = 0;
    xcb_pixmap_t pixmap = 0;
    xcb_gcontext_t gc = 0;
    uint8_t depth = 0;
    QPointer<QTimer> settle;
};
ServerPicture g_pic;

// The application's X connection, or null on another platform. Looked up
// once per application object.
xcb_connection_t *Connection() {
    static QGuiApplication *app = nullptr;
    static xcb_connection_t *conn = nullptr;
    if (app != qGuiApp) {
        // A new application object: the old connection and what was made on
        // it are gone with the old one.
        g_pic.conn = nullptr;
        g_pic.pixmap = 0;
        g_pic.gc = 0;
        g_pic.label = nullptr;
        g_pic.panel = nullptr;
        app = qGuiApp;
        auto *x11 = app && QGuiApplication::platformName() == QLatin1String("xcb")
                        ? app->nativeInterface<QNativeInterface::QX11Application>()
                        : nullptr;
        conn = x11 ? x11->connection() : nullptr;
    }
    return conn;
}

PictureKey KeyOf(QLabel *label, QWidget *panel) {
    return PictureKey{label->text(),
                      label->size(),
                      label->font(),
                      label->palette().cacheKey(),
                      panel->palette().cacheKey(),
                      label->autoFillBackground()};
}

void FreeServerPicture() {
    if (g_pic.conn) {
        if (g_pic.pixmap)
            xcb_free_pixmap(g_pic.conn, g_pic.pixmap);
        if (g_pic.gc)
            xcb_free_gc(g_pic.conn, g_pic.gc);
        xcb_flush(g_pic.conn);
    }
    g_pic.conn = nullptr;
    g_pic.window = 0;
    g_pic.pixmap = 0;
    g_pic.gc = 0;
    g_pic.key = PictureKey();
    g_pic.label = nullptr;
}

// Qt paints the panel again, from its own state.
void HandBackToQt() {
    if (g_pic.panel && !g_pic.panel->updatesEnabled())
        g_pic.panel->setUpdatesEnabled(true);
    g_pic.panel = nullptr;
    FreeServerPicture();
}

uint32_t Pixel(QColor colour, uint8_t depth) {
    const uint32_t rgb = colour.rgb() & 0xFFFFFFu;
    return depth == 32 ? (0xFF000000u | rgb) : rgb;
}

// Nothing of the window but the panel and its label may be drawn where the
// panel is: no visible sibling of the panel or of its parents on top of it.
bool PanelUncovered(QWidget *panel) {
    QWidget *w = panel;
    const QRect area(panel->mapTo(panel->window(), QPoint(0, 0)), panel->size());
    while (!w->isWindow()) {
        QWidget *parent = w->parentWidget();
        const QObjectList &kids = parent->children();
        const qsizetype at = kids.indexOf(w);
        for (qsizetype i = at + 1; i < kids.size(); ++i) {
            auto *sibling = qobject_cast<QWidget *>(kids[i]);
            if (!sibling || sibling->isWindow() || !sibling->isVisible())
                continue;
            const QRect r(sibling->mapTo(panel->window(), QPoint(0, 0)), sibling->size());
            if (r.intersects(area))
                return false;
        }
        w = parent;
    }
    return true;
}

// The panel holds the label and nothing else visible, in solid colours.
bool OnlyLabelShown(QWidget *panel, QLabel *label) {
    if (!panel->autoFillBackground())
        return false;
    for (QObject *o : panel->children()) {
        auto *w = qobject_cast<QWidget *>(o);
        if (w && w != label && !w->isWindow() && w->isVisible())
            return false;
    }
    return true;
}

// Makes the server-side picture of the label when it is missing or stale.
bool ServerPictureReady(xcb_connection_t *conn, QWidget *panel, QLabel *label) {
    const PictureKey key = KeyOf(label, panel);
    QWidget *window = label->window();
    const xcb_window_t win = static_cast<xcb_window_t>(window->winId());
    if (g_pic.conn == conn && g_pic.label == label && g_pic.window == win && g_pic.key == key)
        return true;
    FreeServerPicture();

    xcb_get_geometry_reply_t *geo =
        xcb_get_geometry_reply(conn, xcb_get_geometry(conn, win), nullptr);
    if (!geo)
        return false;
    const uint8_t depth = geo->depth;
    free(geo);
    if (depth != 24 && depth != 32)
        return false;

    QImage image(label->size(),
                 depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    image.fill(panel->palette().color(QPalette::Window));
    label->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    const uint32_t bytes = static_cast<uint32_t>(image.sizeInBytes());
    if (image.isNull() || bytes + 64 > xcb_get_maximum_request_length(conn) * 4u)
        return false;

    g_pic.conn = conn;
    g_pic.window = win;
    g_pic.depth = depth;
    g_pic.pixmap = xcb_generate_id(conn);
    xcb_create_pixmap(conn, depth, g_pic.pixmap, win, static_cast<uint16_t>(image.width()),
                      static_cast<uint16_t>(image.height()));
    g_pic.gc = xcb_generate_id(conn);
    const uint32_t values[] = {Pixel(panel->palette().color(QPalette::Window), depth), 0};
    xcb_create_gc(conn, g_pic.gc, win, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, g_pic.pixmap, g_pic.gc,
                  static_cast<uint16_t>(image.width()), static_cast<uint16_t>(image.height()), 0, 0,
                  0, depth, bytes, image.constBits());
    g_pic.label = label;
    g_pic.key = key;
    return true;
}

void DrawOnServer(QWidget *panel, QLabel *label) {
    QWidget *window = panel->window();
    const QRect area(panel->mapTo(window, QPoint(0, 0)), panel->size());
    const QRect labelRect(label->mapTo(window, QPoint(0, 0)), label->size());
    const QRect shown = labelRect & area;
    std::vector<xcb_rectangle_t> fill;
    for (const QRect &r : QRegion(area).subtracted(shown))
        fill.push_back({static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                        static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height())});
    if (!fill.empty())
        xcb_poly_fill_rectangle(g_pic.conn, g_pic.window, g_pic.gc,
                                static_cast<uint32_t>(fill.size()), fill.data());
    if (!shown.isEmpty())
        xcb_copy_area(g_pic.conn, g_pic.pixmap, g_pic.window, g_pic.gc,
                      static_cast<int16_t>(shown.x() - labelRect.x()),
                      static_cast<int16_t>(shown.y() - labelRect.y()),
                      static_cast<int16_t>(shown.x()), static_cast<int16_t>(shown.y()),
                      static_cast<uint16_t>(shown.width()), static_cast<uint16_t>(shown.height()));
    xcb_flush(g_pic.conn);
}

} // namespace

bool MoveTextOnServer(Control *c, const QPoint &to) {
    auto *label = qobject_cast<QLabel *>(c->widget);
    QWidget *panel = label ? label->parentWidget() : nullptr;
    xcb_connection_t *conn = Connection();
    const bool usable = conn && panel && !c->label && label->isVisible() &&
                        !label->window()->isMinimized() && label->textFormat() != Qt::RichText &&
                        label->pixmap().isNull() && label->devicePixelRatioF() == 1.0 &&
                        label->width() <= kMaxSide && label->height() <= kMaxSide &&
                        label->window()->width() <= kMaxSide &&
                        label->window()->height() <= kMaxSide && label->window()->windowHandle() &&
                        label->window()->windowHandle()->isExposed() &&
                        OnlyLabelShown(panel, label) && PanelUncovered(panel);
    if (!usable || (g_pic.panel && g_pic.panel != panel)) {
        HandBackToQt();
        return false;
    }
    if (!ServerPictureReady(conn, panel, label)) {
        HandBackToQt();
        return false;
    }
    if (!g_pic.settle) {
        g_pic.settle = new QTimer(qApp);
        g_pic.settle->setSingleShot(true);
        QObject::connect(g_pic.settle, &QTimer::timeout, [] { HandBackToQt(); });
    }
    g_pic.panel = panel;
    if (panel->updatesEnabled())
        panel->setUpdatesEnabled(false);
    // Qt keeps the label's place but leaves its own picture alone: without
    // the attribute it would scroll its backing store for every move.
    label->setAttribute(Qt::WA_DontShowOnScreen, true);
    label->move(to);
    label->setAttribute(Qt::WA_DontShowOnScreen, false);
    DrawOnServer(panel, label);
    g_pic.settle->start(kSettleMs);
    return true;
}

} // namespace uil
