// Draws the application's images into the resource folder given as the only
// argument: status-item icons, title-bar buttons, page tabs, push buttons,
// toggles and check boxes, and the backgrounds of the main window, the popups
// and the tooltip, the help icon.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

// Target folder for save; main sets it before the first picture is drawn.
std::string g_folder;
// Pictures that could not be written. A failure does not stop the run, but main turns a count
// above 0 into a failing exit status.
int g_failures = 0;

// Shared path of every picture: makes a canvas, lets draw paint it and writes it as PNG. draw gets
// the full canvas as its rectangle and runs before save returns, so the callers' lambdas may
// capture their parameters by reference.
void save(const char* name, int width, int height, const std::function<void(QPainter&, const QRectF&)>& draw) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialized pixels; what draw leaves unpainted must come out
    // transparent.
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is saved, so that all painting is
        // finished by then.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        draw(painter, QRectF(0, 0, width, height));
    }
    const std::string file = g_folder + "/" + name;
    if (!image.save(QString::fromStdString(file), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        ++g_failures;
    }
}

// The menu-bar icon: a tablet outline, with a mark for the link in use.
void trayIcon(const char* name, const QColor& ink, int mark) {
    // The tablet fills the left part of the canvas and the mark the right part, from about x = 35,
    // so the tablet looks the same in every state.
    save(name, 50, 30, [&](QPainter& p, const QRectF&) {
        p.setPen(QPen(ink, 3));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(4, 3, 26, 24), 4, 4);
        p.drawLine(QPointF(12, 22), QPointF(22, 22));
        if (mark == 1) {  // USB: a plug
            p.setBrush(ink);
            // The body spans x 36 to 44, so the cable at x = 40 leaves from its middle.
            p.drawRect(QRectF(36, 6, 8, 10));
            p.drawLine(QPointF(40, 16), QPointF(40, 26));
        } else if (mark == 2) {  // Wi-Fi: arcs
            // Qt measures arc angles in sixteenths of a degree, counter-clockwise from three
            // o'clock. Starting at 45 and spanning 90 degrees gives the upper quarter of circles
            // with radii 4, 8 and 12, all centred on the dot at (40, 22).
            for (int r = 4; r <= 12; r += 4) p.drawArc(QRectF(40 - r, 22 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
            p.setBrush(ink);
            p.drawEllipse(QPointF(40, 22), 1.5, 1.5);
        } else {  // no device: a dash
            p.drawLine(QPointF(35, 15), QPointF(46, 15));
        }
    });
}

// A round title-bar button. glyph is judged by its first character: 'x' draws a cross, '-' a bar,
// and anything else, the empty string included, leaves a plain disc.
void circleButton(const char* name, const QColor& fill, const char* glyph) {
    save(name, 28, 28, [&](QPainter& p, const QRectF& r) {
        p.setPen(QPen(fill.darker(130), 1.5));
        p.setBrush(fill);
        // The inset of 2 leaves room for the outline: half of its 1.5 width lies outside the
        // ellipse and would otherwise be cut off at the canvas border.
        p.drawEllipse(r.adjusted(2, 2, -2, -2));
        if (glyph[0] == 'x') {
            p.setPen(QPen(QColor(80, 20, 20), 2.5));
            // Both strokes are symmetrical about (14, 14), the centre of the 28 by 28 canvas.
            p.drawLine(QPointF(9, 9), QPointF(19, 19));
            p.drawLine(QPointF(19, 9), QPointF(9, 19));
        } else if (glyph[0] == '-') {
            p.setPen(QPen(QColor(90, 60, 10), 2.5));
            p.drawLine(QPointF(8, 14), QPointF(20, 14));
        }
    });
}

// A rectangle filled from top to bottom with a gradient, used for buttons, table rows and popup
// parts. Equal top and bottom colours give a flat fill, radius 0 gives square corners, and an edge
// with alpha 0 means no outline.
void panel(const char* name, int w, int h, const QColor& top, const QColor& bottom, double radius, const QColor& edge) {
    save(name, w, h, [&](QPainter& p, const QRectF& r) {
        QLinearGradient gradient(r.topLeft(), r.bottomLeft());
        gradient.setColorAt(0, top);
        gradient.setColorAt(1, bottom);
        p.setBrush(gradient);
        // Without an explicit NoPen the painter would keep its default pen and outline the panels
        // that should have no edge.
        p.setPen(edge.alpha() ? QPen(edge, 1) : Qt::NoPen);
        // In the rounded case the half-pixel inset puts the centre of the 1-pixel outline on pixel
        // centres, which keeps the whole line inside the canvas.
        if (radius > 0)
            p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        else
            p.drawRect(r);
    });
}

}  // namespace

// Exit status: 0 when all pictures were written, 1 when at least one was not, 2 when the argument
// count is wrong.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <resource folder>\n", argv[0]);
        return 2;
    }
    // Qt needs the application object before text can be drawn, which the notice icons do.
    QGuiApplication app(argc, argv);
    g_folder = argv[1];
    const QColor black(30, 30, 30), white(245, 245, 245), grey(150, 150, 150);
    // Each link state is drawn twice with the same shape and a different ink; the last argument
    // picks the mark: 0 dash, 1 plug, 2 arcs.
    trayIcon("nuvari_pc_program_mac_trayicon_disable.png", grey, 0);
    trayIcon("nuvari_pc_program_mac_trayicon_disable_dark.png", QColor(120, 120, 120), 0);
    trayIcon("nuvari_pc_program_mac_trayicon_usb.png", black, 1);
    trayIcon("nuvari_pc_program_mac_trayicon_usb_dark.png", white, 1);
    trayIcon("nuvari_pc_program_mac_trayicon_wifi.png", black, 2);
    trayIcon("nuvari_pc_program_mac_trayicon_wifi_dark.png", white, 2);

    // The plain and the mouse-over picture share one fill and differ only in the glyph, so the
    // symbol appears without a change of colour. The pressed one uses a darker fill.
    circleButton("nuvari_pc_program_mac_close_able.png", QColor(252, 96, 92), "");
    circleButton("nuvari_pc_program_mac_close_td_mac.png", QColor(190, 60, 56), "x");
    circleButton("nuvari_pc_program_mac_close_mouseover_mac.png", QColor(252, 96, 92), "x");
    circleButton("nuvari_pc_program_mac_hide_able.png", QColor(253, 188, 64), "");
    circleButton("nuvari_pc_program_mac_mini_td_mac.png", QColor(200, 140, 40), "-");
    circleButton("nuvari_pc_program_mac_mini_mouseover_mac.png", QColor(253, 188, 64), "-");
    circleButton("nuvari_pc_program_mac_tu_mac.png", QColor(205, 205, 205), "");

    // The transparent edge leaves these two without an outline; the two "sel" panels below pass an
    // opaque blue and get one.
    panel("nuvari_pc_program_mac_nor_tu_bt.png", 340, 88, QColor(58, 62, 68), QColor(48, 52, 58), 0, QColor(0, 0, 0, 0));
    panel("nuvari_pc_program_mac_nor_td_bt.png", 340, 88, QColor(40, 44, 50), QColor(34, 38, 44), 0, QColor(0, 0, 0, 0));
    panel("nuvari_pc_program_mac_sel_tu_bt.png", 340, 88, QColor(28, 32, 38), QColor(24, 28, 34), 0, QColor(0, 191, 238));
    panel("nuvari_pc_program_mac_sel_td_bt.png", 340, 88, QColor(20, 24, 30), QColor(18, 22, 28), 0, QColor(0, 191, 238));

    // Painted from back to front: the rounded window, the dark column over its left side, then the
    // light strip at the top. Later shapes cover earlier ones, so the order matters.
    save("nuvari_pc_program_mac_main_bg.png", 720, 480, [](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(250, 250, 250));
        p.drawRoundedRect(r, 6, 6);
        p.setBrush(QColor(52, 56, 62));
        // The tab column: rounded at the window's corners, square where the pages begin.
        p.drawRoundedRect(QRectF(0, 0, 193, r.height()), 6, 6);
        // Covers the column's rounded right corners: it runs from x = 100 to 193, the same right
        // edge as the rounded rectangle beneath.
        p.drawRect(QRectF(100, 0, 93, r.height()));
        p.setBrush(QColor(232, 232, 232));
        // The width of 720 - 199 = 521 ends the strip at x = 714, 6 short of the right side. That
        // is the window's corner radius, so the rounded corner is not painted over.
        p.drawRect(QRectF(193, 0, r.width() - 199, 30));
    });
    // The three popup parts share the width 429 so that they line up when stacked. The middle one
    // is a single flat colour, so repeating it shows no bands.
    panel("nuvari_pc_program_mac_popup_top.png", 429, 30, QColor(236, 236, 236), QColor(222, 222, 222), 0,
          QColor(0, 0, 0, 0));
    panel("nuvari_pc_program_mac_popup_middle.png", 429, 10, QColor(252, 252, 252), QColor(252, 252, 252), 0,
          QColor(0, 0, 0, 0));
    panel("nuvari_pc_program_mac_popup_bottom.png", 429, 67, QColor(244, 244, 244), QColor(236, 236, 236), 0,
          QColor(0, 0, 0, 0));
    panel("nuvari_pc_program_mac_popup_btn.png", 350, 64, QColor(255, 255, 255), QColor(236, 236, 236), 8,
          QColor(190, 190, 190));
    panel("nuvari_pc_program_mac_popup_btn_down.png", 350, 64, QColor(220, 220, 220), QColor(205, 205, 205), 8,
          QColor(170, 170, 170));
    // Alpha 235 of 255 lets a little of what lies behind the tooltip show through.
    panel("nuvari_pc_program_mac_tooltip_bg.png", 600, 140, QColor(40, 40, 40, 235), QColor(25, 25, 25, 235), 18,
          QColor(0, 0, 0, 0));
    // The help icon beside a description: an "i" in a circle.
    save("nuvari_pc_program_mac_help_i.png", 16, 16, [](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 150, 200));
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        p.setBrush(QColor(255, 255, 255));
        p.drawEllipse(QPointF(8, 4.5), 1.3, 1.3);
        // The stem is 2.4 wide from x = 6.8, which centres it on x = 8 under the dot.
        p.drawRoundedRect(QRectF(6.8, 6.5, 2.4, 6.5), 1, 1);
    });
    // The home page: the link in use, and the disconnect button.
    const auto connType = [](const char* name, const QColor& ink, int mark) {
        save(name, 80, 80, [&](QPainter& p, const QRectF& r) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(238, 242, 246));
            p.drawEllipse(r.adjusted(2, 2, -2, -2));
            // Round caps add half the pen width, 2.5, to each end of a line. The gap of the broken
            // link, 34 to 46, therefore looks 7 wide rather than 12.
            p.setPen(QPen(ink, 5, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            if (mark == 1) {  // USB: a plug and its cable
                p.setBrush(ink);
                p.drawRect(QRectF(30, 18, 20, 22));
                p.drawLine(QPointF(40, 40), QPointF(40, 62));
            } else if (mark == 2) {  // Wi-Fi: arcs over a dot
                // Radii 10, 20 and 30 around the dot at (40, 56), each the upper quarter only,
                // with angles in sixteenths of a degree.
                for (int radius = 10; radius <= 30; radius += 10)
                    p.drawArc(QRectF(40 - radius, 56 - radius, 2 * radius, 2 * radius), 45 * 16, 90 * 16);
                p.setBrush(ink);
                p.drawEllipse(QPointF(40, 56), 3, 3);
            } else {  // nothing: a broken link
                p.drawLine(QPointF(22, 40), QPointF(34, 40));
                p.drawLine(QPointF(46, 40), QPointF(58, 40));
            }
        });
    };
    connType("nuvari_pc_program_mac_conn_type_wifi.png", QColor(0, 150, 200), 2);
    connType("nuvari_pc_program_mac_conn_type_usb.png", QColor(0, 150, 200), 1);
    connType("nuvari_pc_program_mac_conn_type_disconnect.png", QColor(170, 170, 170), 0);
    // The disabled button keeps the size and radius of the enabled one, so swapping the pictures
    // moves nothing.
    panel("nuvari_pc_program_mac_bt_home.png", 400, 88, QColor(0, 170, 225), QColor(0, 130, 190), 10, QColor(0, 110, 160));
    panel("nuvari_pc_program_mac_disable_bt_home.png", 400, 88, QColor(215, 215, 215), QColor(200, 200, 200), 10,
          QColor(185, 185, 185));
    panel("nuvari_pc_program_mac_bt_tu.png", 350, 64, QColor(240, 240, 240), QColor(232, 232, 232), 8,
          QColor(210, 210, 210));
    panel("nuvari_pc_program_mac_bt_tu_ac.png", 220, 60, QColor(240, 240, 240), QColor(232, 232, 232), 8,
          QColor(210, 210, 210));
    panel("nuvari_pc_program_mac_bt_td_ac.png", 220, 60, QColor(218, 218, 218), QColor(206, 206, 206), 8,
          QColor(180, 180, 180));
    // The sign-in page: its sign-out button, which carries a white title, and
    // the automatic sign-in check box.
    panel("nuvari_pc_program_mac_google_logout_tu.png", 400, 72, QColor(0, 170, 225), QColor(0, 130, 190), 10,
          QColor(0, 110, 160));
    panel("nuvari_pc_program_mac_google_logout_td.png", 400, 72, QColor(0, 130, 190), QColor(0, 105, 160), 10,
          QColor(0, 90, 140));
    // Both states draw the same box in different colours; only the ticked one adds the mark.
    const auto checkBox = [](const char* name, bool ticked) {
        save(name, 40, 40, [&](QPainter& p, const QRectF& r) {
            p.setPen(QPen(ticked ? QColor(0, 130, 190) : QColor(160, 160, 160), 3));
            p.setBrush(ticked ? QColor(0, 170, 225) : QColor(255, 255, 255));
            p.drawRoundedRect(r.adjusted(3, 3, -3, -3), 6, 6);
            if (ticked) {
                p.setPen(QPen(QColor(255, 255, 255), 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                // drawPath also fills the area an open path encloses, so the brush is cleared to
                // leave just the stroke.
                p.setBrush(Qt::NoBrush);
                QPainterPath tick;
                tick.moveTo(11, 21);
                tick.lineTo(17, 27);
                tick.lineTo(29, 13);
                p.drawPath(tick);
            }
        });
    };
    checkBox("nuvari_pc_program_mac_google_check.png", true);
    checkBox("nuvari_pc_program_mac_google_non_check.png", false);
    // The options page: on and off toggles, the screen-mode choice, the address table's rows.
    const auto toggle = [](const char* name, bool on) {
        save(name, 120, 52, [&](QPainter& p, const QRectF& r) {
            p.setPen(Qt::NoPen);
            p.setBrush(on ? QColor(0, 170, 225) : QColor(200, 200, 200));
            // The track is 52 - 4 = 48 high, so a radius of 24 makes its ends half circles.
            p.drawRoundedRect(r.adjusted(2, 2, -2, -2), 24, 24);
            p.setBrush(QColor(255, 255, 255));
            // The knob's centre is 26 from the left when off and at 120 - 26 = 94 when on. With
            // radius 20 it keeps a margin of 4 to the track on its side, above and below.
            p.drawEllipse(QPointF(on ? r.width() - 26 : 26, r.height() / 2), 20, 20);
        });
    };
    toggle("nuvari_pc_program_mac_on.png", true);
    toggle("nuvari_pc_program_mac_off.png", false);
    // The ring is the same in both states; the inset of 12 gives the checked one a dot 44 - 24 =
    // 20 across.
    const auto radio = [](const char* name, bool checked) {
        save(name, 44, 44, [&](QPainter& p, const QRectF& r) {
            p.setPen(QPen(QColor(150, 150, 150), 3));
            p.setBrush(QColor(255, 255, 255));
            p.drawEllipse(r.adjusted(3, 3, -3, -3));
            if (checked) {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(0, 160, 215));
                p.drawEllipse(r.adjusted(12, 12, -12, -12));
            }
        });
    };
    radio("nuvari_pc_program_mac_sm_check.png", true);
    radio("nuvari_pc_program_mac_sm_noncheck.png", false);
    panel("nuvari_pc_program_mac_option_cell_bg01_nk.png", 910, 60, QColor(255, 255, 255), QColor(248, 248, 248), 0,
          QColor(225, 225, 225));
    panel("nuvari_pc_program_mac_option_cell_bg02_nk.png", 910, 60, QColor(248, 248, 248), QColor(240, 240, 240), 4,
          QColor(210, 210, 210));
    // The notice strip's icons and its next button.
    const auto noticeIcon = [](const char* name, const QColor& fill, const char* letter) {
        save(name, 14, 14, [&](QPainter& p, const QRectF& r) {
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawEllipse(r.adjusted(1, 1, -1, -1));
            p.setPen(QColor(255, 255, 255));
            QFont font = p.font();
            // A size in pixels, unlike one in points, does not depend on the image's resolution,
            // so the letter keeps fitting the 14-pixel icon.
            font.setPixelSize(9);
            font.setBold(true);
            p.setFont(font);
            p.drawText(r, Qt::AlignCenter, letter);
        });
    };
    noticeIcon("nuvari_pc_program_notice_event.png", QColor(230, 120, 30), "E");
    noticeIcon("nuvari_pc_program_notice_notice.png", QColor(2, 115, 202), "N");
    noticeIcon("nuvari_pc_program_notice_faq.png", QColor(60, 160, 90), "?");
    // Two strokes meet at (11, 8) and form an arrowhead pointing right, symmetrical about the
    // middle row. The disabled version changes just the ink.
    const auto nextButton = [](const char* name, const QColor& ink) {
        save(name, 16, 16, [&](QPainter& p, const QRectF&) {
            p.setPen(QPen(ink, 2));
            p.drawLine(QPointF(6, 4), QPointF(11, 8));
            p.drawLine(QPointF(11, 8), QPointF(6, 12));
        });
    };
    nextButton("nuvari_pc_program_mac_fast_bt.png", QColor(90, 90, 90));
    nextButton("nuvari_pc_program_mac_fast_bt_disable.png", QColor(200, 200, 200));
    // The count is reduced to 1, because an exit status keeps only its low 8 bits and a count
    // could wrap to 0.
    return g_failures ? 1 : 0;
}
