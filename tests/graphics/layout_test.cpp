// The flex layout, scrolling, animations and the labels' long modes: positions from the
// layout, values over time, and pictures of wrapped, aligned rows and of the long modes.
#include <string>

#include "host_display.h"

namespace graphics_test {
namespace {

// Adds nothing to GraphicsTest; it gives these tests a suite name of their own, so that a filter
// such as LayoutTest.* selects them.
class LayoutTest : public GraphicsTest {};

// A filled rectangle owned by its parent. Colour and full opacity are set here so that pictures
// and pixel checks don't depend on a default background.
lv_obj_t* box(lv_obj_t* parent, int32_t w, int32_t h, uint32_t rgb) {
    lv_obj_t* b = lv_obj_create(parent);
    lv_obj_set_size(b, w, h);
    lv_obj_set_style_bg_color(b, lv_color_hex(rgb), 0);
    lv_obj_set_style_bg_opa(b, LV_OPA_COVER, 0);
    return b;
}

// A flex container on the active screen, which owns it. The sizes may be pixels or special values
// such as LV_SIZE_CONTENT. It gets no background here; a scene that wants to show its extent sets
// one itself.
lv_obj_t* container(lv_display_t* disp, int32_t w, int32_t h, lv_flex_flow_t flow) {
    lv_obj_t* c = lv_obj_create(lv_display_get_screen_active(disp));
    lv_obj_set_size(c, w, h);
    lv_obj_set_flex_flow(c, flow);
    return c;
}

// Position and size as one value, so that a single EXPECT_EQ compares all four numbers and a
// failure shows them together.
struct Pos {
    int32_t x, y, w, h;
    bool operator==(const Pos&) const = default;
};

// GoogleTest prints a Pos through this operator when a comparison fails, as in "(9, 5) 23x2". It
// has to stay in the namespace of Pos to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Pos& p) {
    return os << "(" << p.x << ", " << p.y << ") " << p.w << "x" << p.h;
}

// The expectations count x and y from the parent's outer edge, with padding and scroll included:
// an item in a column padded by 2 is at x 2, and a list scrolled by 7 has its first item at y -7.
// The tests call no lv_obj_update_layout before reading, so they also rely on the getters to give
// positions of an up-to-date layout.
Pos pos(const lv_obj_t* o) {
    return Pos{lv_obj_get_x(o), lv_obj_get_y(o), lv_obj_get_width(o), lv_obj_get_height(o)};
}

// Three items of 10, 6 and 4 pixels in a row of 40 with a column gap of 2: each placement.
TEST_F(LayoutTest, MainAxisPlacements) {
    HostDisplay d(48, 16, LV_COLOR_FORMAT_L8);
    // The expected left edges. A placement's share of the free 16 pixels comes on top of the gap
    // of 2. Evenly: 16 / 4 = 4 before, between and after, so 4, 4 + 10 + 2 + 4 = 20, 20 + 6 + 2 +
    // 4 = 32. Around: 16 / 3 = 5 between items and half of that, 2, in front, so 2, 19, 32.
    // Between: 16 / 2 = 8, so 0, 20, 36.
    struct Case {
        lv_flex_align_t place;
        int32_t x[3];
    };
    // Free space: 40 - 20 - 2 * 2 = 16.
    const Case cases[] = {
        {LV_FLEX_ALIGN_START, {0, 12, 20}},        {LV_FLEX_ALIGN_END, {16, 28, 36}},
        {LV_FLEX_ALIGN_CENTER, {8, 20, 28}},       {LV_FLEX_ALIGN_SPACE_EVENLY, {4, 20, 32}},
        {LV_FLEX_ALIGN_SPACE_AROUND, {2, 19, 32}}, {LV_FLEX_ALIGN_SPACE_BETWEEN, {0, 20, 36}},
    };
    for (const Case& c : cases) {
        lv_obj_t* row = container(d.disp, 40, 10, LV_FLEX_FLOW_ROW);
        lv_obj_set_style_pad_column(row, 2, 0);
        lv_obj_set_flex_align(row, c.place, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START);
        lv_obj_t* items[] = {box(row, 10, 4, 0xFFFFFF), box(row, 6, 4, 0xFFFFFF),
                             box(row, 4, 4, 0xFFFFFF)};
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(lv_obj_get_x(items[i]), c.x[i]) << "placement " << c.place << " item " << i;
        }
        // The three items go with their row, so rows don't pile up on the screen from case to
        // case; the pointers in items are dead after this.
        lv_obj_delete(row);
    }
}

TEST_F(LayoutTest, CrossPlacementGrowMarginsAndIgnoredChildren) {
    HostDisplay d(48, 16, LV_COLOR_FORMAT_L8);
    lv_obj_t* row = container(d.disp, 40, 12, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
    lv_obj_t* a = box(row, 6, 4, 0xFFFFFF);
    lv_obj_t* grow = box(row, 100, 2, 0xFFFFFF); // its own width gives way to the free space
    lv_obj_set_flex_grow(grow, 1);
    lv_obj_set_style_margin_left(grow, 3, 0);
    lv_obj_t* floating = box(row, 5, 5, 0xFFFFFF);
    // Though it is created between grow and b, it must take no room in the track: counted in, its
    // 5 pixels would come off the width of grow and shift it.
    lv_obj_add_flag(floating, LV_OBJ_FLAG_IGNORE_LAYOUT);
    lv_obj_set_pos(floating, 30, 7);
    lv_obj_t* b = box(row, 8, 12, 0xFFFFFF);
    // The single track is 12 high (b); a and grow are centred in it.
    EXPECT_EQ(pos(a), (Pos{0, 4, 6, 4}));
    // x is 6 for a plus the margin of 3; the width is the 23 pixels left over, so grow ends at 32,
    // exactly where b begins. No column gap is set, so none enters the sum. Across, (12 - 2) / 2 =
    // 5.
    EXPECT_EQ(pos(grow), (Pos{9, 5, 40 - 6 - 3 - 8, 2}));
    EXPECT_EQ(pos(b), (Pos{32, 0, 8, 12}));
    EXPECT_EQ(pos(floating), (Pos{30, 7, 5, 5})); // placed by its own position
    EXPECT_FALSE(lv_obj_is_layout_positioned(floating));
    EXPECT_TRUE(lv_obj_is_layout_positioned(a));
}

TEST_F(LayoutTest, AContentSizedColumnFitsItsItemsAndGaps) {
    HostDisplay d(48, 40, LV_COLOR_FORMAT_L8);
    lv_obj_t* col = container(d.disp, LV_SIZE_CONTENT, LV_SIZE_CONTENT, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_row(col, 1, 0);
    lv_obj_set_style_pad_all(col, 2, 0);
    box(col, 7, 3, 0xFFFFFF);
    lv_obj_t* wide = box(col, 11, 5, 0xFFFFFF);
    lv_obj_t* hidden = box(col, 30, 30, 0xFFFFFF);
    // Were the hidden box counted, its 30 pixels would make the column 34 wide instead of 15.
    lv_obj_add_flag(hidden, LV_OBJ_FLAG_HIDDEN);
    // The widest item sets the width, 11 plus 2 of padding on both sides. The height adds up both
    // items, the one gap between them and the padding: 13.
    EXPECT_EQ(pos(col), (Pos{0, 0, 11 + 4, 3 + 1 + 5 + 4}));
    // y is the top padding 2, the first item's 3 and the gap of 1.
    EXPECT_EQ(pos(wide), (Pos{2, 6, 11, 5}));
}

// Rows of boxes that wrap in a fixed width, centred in each row and with the rows spread over
// the height; and a reversed column at the right. The picture catches placement faults.
void wrap_scene(lv_display_t* disp) {
    // The padding of 1 leaves 28 × 18 pixels inside, the numbers on which the line breaks and the
    // row spacing rest.
    lv_obj_t* wrap = container(disp, 30, 20, LV_FLEX_FLOW_ROW_WRAP);
    lv_obj_set_style_pad_all(wrap, 1, 0);
    lv_obj_set_style_pad_column(wrap, 1, 0);
    lv_obj_set_style_bg_color(wrap, lv_color_hex(0x303030), 0);
    lv_obj_set_style_bg_opa(wrap, LV_OPA_COVER, 0);
    lv_obj_set_flex_align(wrap, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_END,
                          LV_FLEX_ALIGN_SPACE_BETWEEN);
    // A row is as high as its highest box: 5 from 3 and 5, 4 from 4 and 2, 5 from 4, 3 and 5.
    // Changing a size here can move a line break and so changes both the checked positions and the
    // stored picture.
    const int32_t widths[] = {8, 9, 10, 6, 12, 4, 7};
    const int32_t heights[] = {3, 5, 4, 2, 4, 3, 5};
    for (int i = 0; i < 7; i++) {
        // A different grey for each box lets the picture show a swapped order. The last one is
        // 0xE0E0E0; from a ninth box on, the sum would carry from one colour channel into the
        // next.
        box(wrap, widths[i], heights[i], 0x808080 + 0x101010 * static_cast<uint32_t>(i));
    }
    lv_obj_t* column = container(disp, 10, 20, LV_FLEX_FLOW_COLUMN_REVERSE);
    // On the test's 44 pixels the column starts at 44 - 10 = 34, clear of the wrapping box, which
    // ends at 30.
    lv_obj_align(column, LV_ALIGN_TOP_RIGHT, 0, 0);
    lv_obj_set_flex_align(column, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_START);
    lv_obj_set_style_pad_row(column, 1, 0);
    box(column, 8, 3, 0xFFFFFF); // first: at the bottom
    box(column, 4, 2, 0x909090);
    box(column, 6, 5, 0x505050);
}

TEST_F(LayoutTest, WrappedRowsAndAReversedColumn) {
    HostDisplay d(44, 20, LV_COLOR_FORMAT_L8);
    // The scene's order of creation matters: the wrapping container is read back below as child 0
    // of the screen.
    wrap_scene(d.disp);
    lv_refr_now(d.disp);
    // 8 + 1 + 9 + 1 + 10 is more than the 28 inner pixels: the first row holds two boxes, the
    // second 10 and 6, the third the rest; the rows are 5, 4 and 5 high, 2 apart.
    lv_obj_t* wrap = lv_obj_get_child(lv_display_get_screen_active(d.disp), 0);
    // The padding of 1, then the 5 - 3 = 2 pixels by which END pushes the 3-high box down in its
    // row.
    EXPECT_EQ(lv_obj_get_y(lv_obj_get_child(wrap, 0)), 1 + 2); // end of a 5-high row
    // The rows take 14 of the 18 inner pixels, and the 4 left are split over two spaces. So y is 1
    // + 5 + 2 = 8, and the box, as high as its row, is not pushed further.
    EXPECT_EQ(lv_obj_get_y(lv_obj_get_child(wrap, 2)), 1 + 5 + (18 - 5 - 4 - 5) / 2);
    d.expect_picture("flex_wrap_l8");
}

// ---- Scrolling -------------------------------------------------------------------------

TEST_F(LayoutTest, ScrollingMovesTheContentAndStaysInBoundsWhenBounded) {
    HostDisplay d(20, 20, LV_COLOR_FORMAT_L8);
    lv_obj_t* list = container(d.disp, 20, 10, LV_FLEX_FLOW_COLUMN);
    lv_obj_t* items[5];
    for (auto& item : items) {
        item = box(list, 20, 6, 0xFFFFFF);
    }
    EXPECT_EQ(lv_obj_get_scroll_top(list), 0);
    // Five items of 6 pixels make 30, of which 10 are visible; the remaining 20 are the scroll
    // range used below.
    EXPECT_EQ(lv_obj_get_scroll_bottom(list), 30 - 10);
    int scroll_events = 0;
    // The callback is a plain function pointer, so the lambda can't capture the counter; it
    // travels as the user data.
    lv_obj_add_event_cb(
        list, [](lv_event_t* e) { ++*static_cast<int*>(lv_event_get_user_data(e)); },
        LV_EVENT_SCROLL, &scroll_events);
    // The signs are opposite: a negative dy raises the scroll position. After -7 the position is
    // 7, the first item is at -7, and 20 - 7 = 13 pixels remain below.
    lv_obj_scroll_by(list, 0, -7, LV_ANIM_OFF); // the content moves up
    EXPECT_EQ(lv_obj_get_scroll_y(list), 7);
    EXPECT_EQ(lv_obj_get_y(items[0]), -7);
    EXPECT_EQ(lv_obj_get_scroll_bottom(list), 13);
    EXPECT_EQ(scroll_events, 1);
    // The bounded call cuts the distance to what is left: of the 100 asked for, 13 are scrolled,
    // from 7 to 20. The call back up stops at 0 in the same way.
    lv_obj_scroll_by_bounded(list, 0, -100, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 20);
    EXPECT_EQ(lv_obj_get_scroll_bottom(list), 0);
    lv_obj_scroll_by_bounded(list, 0, 100, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 0);
    // Into view: the last item's bottom meets the list's; centre snapping centres an item.
    lv_obj_scroll_to_view(items[4], LV_ANIM_OFF);
    // The item lies at 4 * 6 = 24 in the content, so its bottom meets the list's at scroll
    // position 24 + 6 - 10 = 20, and 24 - 20 = 4.
    EXPECT_EQ(lv_obj_get_y(items[4]), 4);
    lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_CENTER);
    lv_obj_scroll_to_view(items[2], LV_ANIM_OFF);
    // Centred means (10 - 6) / 2 = 2 pixels above and below; the item at 12 gets there with a
    // scroll position of 10.
    EXPECT_EQ(lv_obj_get_y(items[2]), 2);
}

TEST_F(LayoutTest, ScrollingKeepsToTheObjectsScrollDirections) {
    HostDisplay d(20, 20, LV_COLOR_FORMAT_L8);
    lv_obj_t* area = container(d.disp, 10, 10, LV_FLEX_FLOW_COLUMN);
    lv_obj_t* items[3];
    for (auto& item : items) {
        item = box(area, 30, 10, 0xFFFFFF); // wider and, together, taller than the area
    }
    struct Case {
        lv_dir_t dir;
        int32_t dx;
        int32_t dy;
        int32_t x; // scroll position after scrolling by (dx, dy) from (5, 5)
        int32_t y;
    };
    // A direction names the side towards which the view may move. BOTTOM lets the position grow,
    // so dy -3 goes from 5 to 8 while dy 3 is refused; TOP is the reverse, 5 to 2. Likewise RIGHT
    // lets dx -2 raise x from 5 to 7, and LEFT refuses it.
    const Case cases[] = {
        {LV_DIR_ALL, 2, -3, 3, 8},  {LV_DIR_VER, 2, -3, 5, 8},   {LV_DIR_HOR, 2, -3, 3, 5},
        {LV_DIR_NONE, 2, -3, 5, 5}, {LV_DIR_BOTTOM, 0, 3, 5, 5}, {LV_DIR_BOTTOM, 0, -3, 5, 8},
        {LV_DIR_TOP, 0, 3, 5, 2},   {LV_DIR_LEFT, -2, 0, 5, 5},  {LV_DIR_RIGHT, -2, 0, 7, 5},
    };
    for (const Case& c : cases) {
        // All directions are opened before the start position is restored, so that the limit of
        // the case before can't hold the area back: the first case leaves it at (3, 8). The limit
        // under test has to come after the move to (5, 5).
        lv_obj_set_scroll_dir(area, LV_DIR_ALL);
        lv_obj_scroll_to(area, 5, 5, LV_ANIM_OFF);
        lv_obj_set_scroll_dir(area, c.dir);
        lv_obj_scroll_by(area, c.dx, c.dy, LV_ANIM_OFF);
        EXPECT_EQ(lv_obj_get_scroll_x(area), c.x) << c.dir << " " << c.dx << "," << c.dy;
        EXPECT_EQ(lv_obj_get_scroll_y(area), c.y) << c.dir << " " << c.dx << "," << c.dy;
    }
    // Into view only along the allowed axis: a vertical list leaves its horizontal position.
    lv_obj_set_scroll_dir(area, LV_DIR_ALL);
    lv_obj_scroll_to(area, 5, 0, LV_ANIM_OFF);
    lv_obj_set_scroll_dir(area, LV_DIR_VER);
    // The third item starts at 20, so the vertical position goes to 20 and the item's y to 0. It
    // is 30 wide in an area of 10, which gives the horizontal axis something to get wrong.
    lv_obj_scroll_to_view(items[2], LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_x(area), 5);
    EXPECT_EQ(lv_obj_get_y(items[2]), 0);
}

TEST_F(LayoutTest, AnAnimatedScrollMayBeMadeToJumpAtItsBeginning) {
    HostDisplay d(20, 20, LV_COLOR_FORMAT_L8);
    lv_obj_t* list = container(d.disp, 20, 10, LV_FLEX_FLOW_COLUMN);
    for (int i = 0; i < 4; i++) {
        box(list, 20, 6, 0xFFFFFF);
    }
    lv_obj_scroll_by(list, 0, -10, LV_ANIM_ON);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 0); // nothing yet: it moves with the ticks
    // The test drives the clock itself: a tick passes, then the timers run and move the animation.
    // The 500 ticks have to outlast the scroll.
    for (g_tick = 1; g_tick <= 500; g_tick++) {
        lv_timer_handler();
    }
    EXPECT_EQ(lv_obj_get_scroll_y(list), 10);
    EXPECT_FALSE(lv_obj_is_scrolling(list));
    lv_obj_add_event_cb(
        list,
        [](lv_event_t* e) {
            // The parameter is the animation about to start; the null check covers a scroll that
            // begins without one.
            if (auto* a = static_cast<lv_anim_t*>(lv_event_get_param(e))) {
                lv_anim_set_duration(a, 0);
            }
        },
        LV_EVENT_SCROLL_BEGIN, nullptr);
    lv_obj_scroll_by(list, 0, 4, LV_ANIM_ON);
    // With the duration cut to 0 the scroll is complete when the call returns, with no tick in
    // between: 10 - 4 = 6.
    EXPECT_EQ(lv_obj_get_scroll_y(list), 6);
}

// ---- Animations ------------------------------------------------------------------------

int32_t g_value;
// Ignores the variable it is given and writes g_value directly. The tests still pass &g_value as
// the variable, because variable and callback together identify an animation when it is replaced,
// looked up or deleted.
void set_value(void*, int32_t v) {
    g_value = v;
}

// Takes an absolute time, not a duration: run_to(112) after run_to(32) makes 80 steps, and a tick
// already reached makes none. The tests' times count from 0, so g_tick must be 0 when they start.
// Going one tick at a time lets the timers run at every tick.
void run_to(uint32_t tick) {
    while (g_tick < tick) {
        g_tick++;
        lv_timer_handler();
    }
}

TEST_F(LayoutTest, AnAnimationWaitsItsDelayRunsItsPathAndRepeatsWithPlayback) {
    // Static, so that the captureless callback can reach it. It is set to 0 separately because a
    // static keeps its value when the test is repeated in one process.
    static int completed;
    completed = 0;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_exec_cb(&a, set_value);
    lv_anim_set_var(&a, &g_value);
    lv_anim_set_values(&a, 100, 200);
    lv_anim_set_duration(&a, 160);
    lv_anim_set_delay(&a, 32);
    // The timeline: delay to 32, forward to 192, back to 256, forward to 416, back to 480. The
    // last run_to adds 16 so that the final step is sure to have been made.
    lv_anim_set_playback_duration(&a, 64);
    lv_anim_set_repeat_count(&a, 2);
    lv_anim_set_completed_cb(&a, [](lv_anim_t*) { completed++; });
    g_value = 0;
    lv_anim_start(&a);
    EXPECT_EQ(g_value, 100); // applied at once
    run_to(32);
    EXPECT_EQ(g_value, 100);
    run_to(32 + 80);
    // 80 of the 160 ticks have passed since the delay: 100 + 100 * 80 / 160.
    EXPECT_EQ(g_value, 150); // half way, linear
    run_to(32 + 160 + 32);   // (the animations advance every 16 ms)
    EXPECT_EQ(g_value, 150); // half way back
    run_to(32 + 160 + 64 + 160 + 64 + 16);
    // The last leg runs backwards, so the animation ends on its start value, not on 200.
    EXPECT_EQ(g_value, 100);
    // Once for the whole animation, not once for each of the two repetitions.
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(lv_anim_count_running(), 0);
}

TEST_F(LayoutTest, PathsStartAndEndAtTheirValues) {
    struct Case {
        lv_anim_path_cb_t path;
        // Equal bounds demand an exact value, as for linear, 1000 * 250 / 1000 = 250, and for
        // step, which holds its start value until the end. The curved paths get a range, so that
        // their rounding is not pinned down.
        int32_t at_quarter_min, at_quarter_max; // the value a quarter of the way in
    };
    const Case cases[] = {
        {lv_anim_path_linear, 250, 250},     {lv_anim_path_ease_in, 0, 150},
        {lv_anim_path_ease_out, 350, 700},   {lv_anim_path_ease_in_out, 50, 250},
        {lv_anim_path_overshoot, 400, 1200}, {lv_anim_path_bounce, 0, 300},
        {lv_anim_path_step, 0, 0},
    };
    for (const Case& c : cases) {
        lv_anim_t a;
        lv_anim_init(&a);
        lv_anim_set_values(&a, 0, 1000);
        lv_anim_set_duration(&a, 1000);
        lv_anim_set_path_cb(&a, c.path);
        // The animation is never started; the path function is called directly and works from the
        // values, the duration and this time set by hand.
        a.act_time = 0;
        EXPECT_EQ(c.path(&a), 0);
        a.act_time = 250;
        EXPECT_GE(c.path(&a), c.at_quarter_min);
        EXPECT_LE(c.path(&a), c.at_quarter_max);
        a.act_time = 1000;
        EXPECT_EQ(c.path(&a), 1000);
    }
    // Overshoot goes past the end before it settles.
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_values(&a, 0, 1000);
    lv_anim_set_duration(&a, 1000);
    a.act_time = 700;
    EXPECT_GT(lv_anim_path_overshoot(&a), 1000);
}

TEST_F(LayoutTest, StartingAnAnimationOfTheSameVariableReplacesItAndDeleteStopsIt) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_exec_cb(&a, set_value);
    lv_anim_set_var(&a, &g_value);
    lv_anim_start(&a);
    lv_anim_start(&a);
    // Same variable and same callback, so the second start takes the place of the first instead of
    // running beside it.
    EXPECT_EQ(lv_anim_count_running(), 1);
    EXPECT_NE(lv_anim_get(&g_value, set_value), nullptr);
    // A null callback matches whatever animation the variable has. The result tells whether one
    // was deleted, which is why the same call then returns false.
    EXPECT_TRUE(lv_anim_delete(&g_value, nullptr));
    EXPECT_FALSE(lv_anim_delete(&g_value, nullptr));
}

// ---- Labels' long modes ----------------------------------------------------------------

lv_obj_t* long_label(lv_obj_t* parent, lv_label_long_mode_t mode, int32_t y) {
    lv_obj_t* l = lv_label_create(parent);
    lv_obj_set_style_text_color(l, lv_color_white(), 0);
    lv_obj_set_pos(l, 1, y);
    lv_obj_set_width(l, 30);
    lv_label_set_long_mode(l, mode);
    // Fourteen characters of 4 pixels are 56 wide in a label of 30, so each mode has an overflow
    // to deal with.
    lv_label_set_text(l, "ABCDEFGHIJ KLM");
    return l;
}

TEST_F(LayoutTest, LongModesWrapDotClipAndScroll) {
    HostDisplay d(32, 40, LV_COLOR_FORMAT_L8);
    lv_obj_t* screen = lv_display_get_screen_active(d.disp);
    // The labels take rows 0 to 13, 15 to 21, 23 to 29 and 31 to 37, so none covers another in the
    // picture. Dot and clip are held to one line of 7 to fit in.
    lv_obj_t* wrap = long_label(screen, LV_LABEL_LONG_WRAP, 0);
    lv_obj_t* dot = long_label(screen, LV_LABEL_LONG_DOT, 15);
    lv_obj_set_height(dot, 7);
    lv_obj_t* clip = long_label(screen, LV_LABEL_LONG_CLIP, 23);
    lv_obj_set_height(clip, 7);
    lv_obj_t* circle = long_label(screen, LV_LABEL_LONG_SCROLL_CIRCULAR, 31);
    // Wrapping: the fixed width breaks the line (the label grows to two lines).
    EXPECT_EQ(lv_obj_get_height(wrap), 7 + 7);
    EXPECT_EQ(lv_obj_get_height(circle), 7); // one line
    // The circle: 14 letters of 4 pixels, then three spaces round.
    lv_anim_t* a = lv_anim_get(circle, nullptr);
    ASSERT_NE(a, nullptr);
    // After 68 pixels the text's second copy stands where the first one began, so the jump back to
    // the start can't be seen.
    EXPECT_EQ(a->end_value, -(14 * 4 + 3 * 4));
    // The picture depends on this exact tick; another time shows the circling text at another
    // offset.
    run_to(300 + 400); // the delay, then part of the way round
    lv_refr_now(d.disp);
    d.expect_picture("label_long_modes_l8");
    // A text that fits does not scroll.
    lv_label_set_text(circle, "AB");
    // Two letters are 8 pixels in a width of 30, so the animation is removed, and the pointer a
    // must not be used any more.
    EXPECT_EQ(lv_anim_get(circle, nullptr), nullptr);
}

TEST_F(LayoutTest, ADurationStyleAndAnAnimationTemplateTimeTheCircularScroll) {
    HostDisplay d(32, 8, LV_COLOR_FORMAT_L8);
    lv_anim_t tpl;
    // The template gives the delays and the repeat count; it has no variable or callback of its
    // own. The duration comes from the separate style below.
    lv_anim_init(&tpl);
    lv_anim_set_delay(&tpl, 1000);
    lv_anim_set_repeat_delay(&tpl, 2500);
    lv_anim_set_repeat_count(&tpl, LV_ANIM_REPEAT_INFINITE);
    lv_obj_t* l = lv_label_create(lv_display_get_screen_active(d.disp));
    lv_obj_set_style_anim(l, &tpl, 0);
    lv_obj_set_style_anim_duration(l, 6900, 0);
    lv_obj_set_width(l, 20);
    lv_label_set_long_mode(l, LV_LABEL_LONG_SCROLL_CIRCULAR);
    lv_label_set_text(l, "LONGER TEXT");
    lv_anim_t* a = lv_anim_get(l, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->duration, 6900);
    EXPECT_EQ(lv_anim_get_delay(a), 1000u);
    EXPECT_EQ(a->repeat_delay, 2500u);
    // A new duration restarts the scroll with it.
    lv_obj_set_style_anim_duration(l, 3000, 0);
    // Looked up again rather than read through a, since the restart may have replaced the
    // animation that a points to.
    EXPECT_EQ(lv_anim_get(l, nullptr)->duration, 3000);
}

TEST_F(LayoutTest, DotsEndTheLastLineThatFitsAMaximumHeight) {
    HostDisplay d(40, 20, LV_COLOR_FORMAT_L8);
    lv_obj_t* l = lv_label_create(lv_display_get_screen_active(d.disp));
    lv_obj_set_style_text_color(l, lv_color_white(), 0);
    lv_obj_set_width(l, 24);
    // At 24 pixels a line holds six characters, so the nine of the text would need two lines; the
    // maximum of 7 leaves one. "ABC..." fills it exactly.
    lv_obj_set_style_max_height(l, 7, 0);
    lv_label_set_long_mode(l, LV_LABEL_LONG_DOT);
    lv_label_set_text(l, "ABCD EFGH");
    lv_refr_now(d.disp);
    EXPECT_EQ(lv_obj_get_height(l), 7);
    // "ABC..." : the dots at x 12, 16 and 20 on the base line (row 5).
    for (int32_t x : {13, 17, 21}) {
        // A dot lights the second column of its 4-pixel cell, 12 + 1 = 13. The dark pixel above it
        // tells a dot from the stroke of a letter.
        EXPECT_EQ(*d.pixel(x, 5), 255) << x;
        EXPECT_EQ(*d.pixel(x, 4), 0) << x;
    }
    EXPECT_NE(std::string(lv_label_get_text(l)), "ABC..."); // the text itself is kept
}

// ---- Gradients ---------------------------------------------------------------------------

TEST_F(LayoutTest, AHorizontalGradientRunsFromTheMainColourToTheGradientColour) {
    HostDisplay d(11, 2, LV_COLOR_FORMAT_RGB888);
    lv_obj_t* b = box(lv_display_get_screen_active(d.disp), 11, 2, 0x104224);
    lv_obj_set_style_bg_grad_color(b, lv_color_hex(0x16A34A), 0);
    lv_obj_set_style_bg_grad_dir(b, LV_GRAD_DIR_HOR, 0);
    lv_refr_now(d.disp);
    // Byte 1 of a pixel is green. With 11 pixels the ends lie exactly on the two colours and pixel
    // 5 exactly half way.
    EXPECT_EQ(d.pixel(0, 0)[1], 0x42);
    EXPECT_EQ(d.pixel(10, 1)[1], 0xA3);
    EXPECT_NEAR(d.pixel(5, 0)[1], 0x72, 1); // half way from 0x42 to 0xA3
    // Red rises from 0x10 to 0x16 and blue from 0x24 to 0x4A, so the comparison holds whichever of
    // the two byte 2 is.
    EXPECT_LT(d.pixel(3, 0)[2], d.pixel(7, 0)[2]);
}

TEST_F(LayoutTest, AGradientDescriptorFadesFromTransparentToOpaque) {
    HostDisplay d(9, 1, LV_COLOR_FORMAT_L8);
    lv_obj_t* under = box(lv_display_get_screen_active(d.disp), 9, 1, 0xFFFFFF);
    (void)under;
    // Static, so that the descriptor stays valid for as long as the style may refer to it.
    static lv_grad_dsc_t grad;
    grad.dir = LV_GRAD_DIR_HOR;
    grad.stops_count = 2;
    // Both stops are black; what changes is the opacity, 0 at the left end and 255 at the right.
    // The white box below therefore shows through less and less.
    grad.stops[0] = {lv_color_black(), 0, 0};
    grad.stops[1] = {lv_color_black(), 255, 255};
    lv_obj_t* fader = lv_obj_create(lv_display_get_screen_active(d.disp));
    lv_obj_set_size(fader, 9, 1);
    lv_obj_set_style_bg_grad(fader, &grad, 0);
    lv_refr_now(d.disp);
    EXPECT_EQ(*d.pixel(0, 0), 255);
    EXPECT_EQ(*d.pixel(8, 0), 0);
    EXPECT_NEAR(*d.pixel(4, 0), 128, 2);
}

TEST_F(LayoutTest, AlignedToAnotherObjectInsideOrOutsideIt) {
    HostDisplay d(60, 20, LV_COLOR_FORMAT_L8);
    lv_obj_t* row = container(d.disp, 60, 20, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_t* target = box(row, 10, 6, 0xFFFFFF); // at (25, 7) once the row is laid out
    lv_obj_t* fader = box(row, 8, 4, 0x808080);
    // Were the fader still in the row, the two would be centred as 18 pixels and the target would
    // start at 21 instead of (60 - 10) / 2 = 25.
    lv_obj_add_flag(fader, LV_OBJ_FLAG_FLOATING); // not placed by the row
    struct Case {
        lv_align_t align;
        Pos at;
    };
    // Worked from the target at (25, 7), 10 × 6: left of it is 25 - 8 = 17, right 25 + 10 = 35,
    // above 7 - 4 = 3, below 7 + 6 = 13. The middle adds half the difference in size, 1 on either
    // axis. RIGHT_BOTTOM lines up the bottom edges: 13 - 4 = 9.
    const Case cases[] = {
        {LV_ALIGN_OUT_LEFT_MID, {17, 8, 8, 4}},     {LV_ALIGN_OUT_RIGHT_MID, {35, 8, 8, 4}},
        {LV_ALIGN_OUT_TOP_MID, {26, 3, 8, 4}},      {LV_ALIGN_OUT_BOTTOM_MID, {26, 13, 8, 4}},
        {LV_ALIGN_OUT_BOTTOM_LEFT, {25, 13, 8, 4}}, {LV_ALIGN_CENTER, {26, 8, 8, 4}},
        {LV_ALIGN_OUT_RIGHT_BOTTOM, {35, 9, 8, 4}},
    };
    for (const Case& c : cases) {
        lv_obj_align_to(fader, target, c.align, 0, 0);
        EXPECT_EQ(pos(fader), c.at) << "align " << c.align;
    }
    lv_obj_align_to(fader, target, LV_ALIGN_OUT_LEFT_MID, -1, 2);
    EXPECT_EQ(pos(fader), (Pos{16, 10, 8, 4}));
}

TEST_F(LayoutTest, ABarMovesToANewValueOverItsAnimationDuration) {
    HostDisplay d(20, 2, LV_COLOR_FORMAT_L8);
    lv_obj_t* bar = lv_bar_create(lv_display_get_screen_active(d.disp));
    lv_obj_set_size(bar, 20, 2);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(bar, lv_color_white(), LV_PART_INDICATOR);
    lv_obj_set_style_anim_duration(bar, 160, 0);
    // Redraws, then counts the fully white pixels of the top row, which gives the indicator's
    // length.
    auto lit = [&d] {
        lv_refr_now(d.disp);
        int n = 0;
        for (int32_t x = 0; x < 20; x++) {
            n += *d.pixel(x, 0) == 255 ? 1 : 0;
        }
        return n;
    };
    lv_bar_set_value(bar, 50, LV_ANIM_ON);
    EXPECT_EQ(lv_bar_get_value(bar), 50); // the value at once, the indicator over time
    EXPECT_EQ(lit(), 0);
    run_to(80);
    // Half of the 160 ticks bring the indicator to 25 of 100, which is 5 of the 20 pixels. The
    // later wait to 176 allows one more step of 16 after the end.
    EXPECT_EQ(lit(), 5);
    run_to(176);
    EXPECT_EQ(lit(), 10);
    lv_bar_set_value(bar, 100, LV_ANIM_OFF);
    EXPECT_EQ(lit(), 20);
}

// What an object draws after its children (a scrollbar) lies over them.
TEST_F(LayoutTest, DrawEventsComeInOrderAndThePostDrawingLiesOverTheChildren) {
    HostDisplay d(4, 4, LV_COLOR_FORMAT_L8);
    static std::string order;
    order.clear();
    lv_obj_t* parent = box(lv_display_get_screen_active(d.disp), 4, 4, 0x000000);
    lv_obj_t* child = box(parent, 4, 4, 0x808080);
    // One callback serves both objects: null user data means the parent, anything else the child.
    // Static storage for order is what lets the lambda stay captureless.
    auto record = [](lv_event_t* e) {
        const char* who = lv_event_get_user_data(e) != nullptr ? "c" : "p";
        switch (lv_event_get_code(e)) {
        case LV_EVENT_DRAW_MAIN_BEGIN:
            order += std::string(who) + "<";
            break;
        case LV_EVENT_DRAW_MAIN:
            order += std::string(who) + "m";
            break;
        case LV_EVENT_DRAW_MAIN_END:
            order += std::string(who) + ">";
            break;
        case LV_EVENT_DRAW_POST_BEGIN:
            order += std::string(who) + "(";
            break;
        case LV_EVENT_DRAW_POST: {
            order += std::string(who) + "p";
            if (lv_event_get_user_data(e) == nullptr) { // the parent paints its corner white
                lv_draw_rect_dsc_t dsc;
                lv_draw_rect_dsc_init(&dsc);
                // Area ends are inclusive, so this is the single pixel (0, 0).
                lv_area_t corner{0, 0, 0, 0};
                lv_draw_rect(lv_event_get_layer(e), &dsc, &corner);
            }
            break;
        }
        case LV_EVENT_DRAW_POST_END:
            order += std::string(who) + ")";
            break;
        default:
            break;
        }
    };
    lv_obj_add_event_cb(parent, record, LV_EVENT_ALL, nullptr);
    lv_obj_add_event_cb(child, record, LV_EVENT_ALL, child);
    lv_refr_now(d.disp);
    // All of the child's events fall between the parent's main and post phases; that is why the
    // white corner survives over the child's grey.
    EXPECT_EQ(order, "p<pmp>c<cmc>c(cpc)p(ppp)");
    EXPECT_EQ(*d.pixel(0, 0), 255);
    EXPECT_EQ(*d.pixel(1, 0), 0x80);
}

// ---- Focus groups ------------------------------------------------------------------------

TEST_F(LayoutTest, FocusMovesWithOrWithoutWrappingAndPassesOverHiddenObjects) {
    HostDisplay d(20, 20, LV_COLOR_FORMAT_L8);
    lv_obj_t* screen = lv_display_get_screen_active(d.disp);
    static std::string events;
    events.clear();
    lv_obj_t* items[4];
    for (int i = 0; i < 4; i++) {
        items[i] = box(screen, 2, 2, 0xFFFFFF);
        lv_obj_remove_flag(items[i], LV_OBJ_FLAG_SCROLL_ON_FOCUS);
        lv_obj_add_event_cb(
            items[i],
            [](lv_event_t* e) {
                auto code = lv_event_get_code(e);
                if (code == LV_EVENT_FOCUSED || code == LV_EVENT_DEFOCUSED) {
                    events += (code == LV_EVENT_FOCUSED ? "+" : "-");
                    // The user data is the index itself cast to a pointer, never dereferenced;
                    // item 0 therefore travels as a null pointer.
                    events += std::to_string(reinterpret_cast<intptr_t>(lv_event_get_user_data(e)));
                }
            },
            LV_EVENT_ALL, reinterpret_cast<void*>(intptr_t(i)));
    }
    lv_group_t* g = lv_group_create();
    lv_group_set_wrap(g, false);
    for (lv_obj_t* item : items) {
        lv_group_add_obj(g, item);
    }
    EXPECT_EQ(lv_group_get_focused(g), items[0]); // the first one added
    EXPECT_TRUE(lv_obj_has_state(items[0], LV_STATE_FOCUSED));
    lv_group_focus_prev(g); // no wrapping: stays
    EXPECT_EQ(lv_group_get_focused(g), items[0]);
    lv_obj_add_flag(items[1], LV_OBJ_FLAG_HIDDEN);
    lv_group_focus_next(g);
    EXPECT_EQ(lv_group_get_focused(g), items[2]);
    EXPECT_FALSE(lv_obj_has_state(items[0], LV_STATE_FOCUSED));
    // The first call moves from 2 to 3, the second finds no next object and stays there.
    lv_group_focus_next(g);
    lv_group_focus_next(g);
    EXPECT_EQ(lv_group_get_focused(g), items[3]);
    lv_group_set_wrap(g, true);
    lv_group_focus_next(g);
    EXPECT_EQ(lv_group_get_focused(g), items[0]);
    // The old object loses the focus before the new one gets it. The two calls that stayed in
    // place left no event.
    EXPECT_EQ(events, "+0-0+2-2+3-3+0");
    // Deleting the focused object hands the focus on and leaves no trace in the group.
    lv_obj_delete(items[0]);
    // Item 1 comes next but is still hidden, so the focus passes to 2. Hidden or not, item 1 still
    // counts among the three left.
    EXPECT_EQ(lv_group_get_focused(g), items[2]);
    EXPECT_EQ(lv_group_get_obj_count(g), 3u);
    lv_group_focus_obj(items[3]);
    EXPECT_TRUE(lv_obj_is_focused(items[3]));
    lv_group_delete(g);
    EXPECT_EQ(lv_obj_get_group(items[3]), nullptr);
    EXPECT_FALSE(lv_obj_has_state(items[3], LV_STATE_FOCUSED));
}

TEST_F(LayoutTest, AFocusedItemIsScrolledIntoItsSnapPosition) {
    HostDisplay d(20, 20, LV_COLOR_FORMAT_L8);
    lv_obj_t* list = container(d.disp, 20, 10, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_CENTER);
    lv_group_t* g = lv_group_create();
    lv_obj_t* items[5];
    for (auto& item : items) {
        item = box(list, 20, 6, 0xFFFFFF);
        // Adding the first item focuses it, which already starts a scroll before the list is full.
        lv_group_add_obj(g, item);
    }
    run_to(1000); // the first item's scroll to the centre
    // Centring the first item takes a scroll position of -2, so snapping goes past the top of the
    // content.
    EXPECT_EQ(lv_obj_get_y(items[0]), 2);
    lv_group_focus_next(g);
    EXPECT_TRUE(lv_obj_is_scrolling(list));
    run_to(2000);
    EXPECT_EQ(lv_obj_get_y(items[1]), 2);
    // A list that jumps: its scroll's animation is cut to nothing as it begins.
    lv_event_cb_t jump = [](lv_event_t* e) {
        if (auto* a = static_cast<lv_anim_t*>(lv_event_get_param(e))) {
            lv_anim_set_duration(a, 0);
        }
    };
    lv_obj_add_event_cb(list, jump, LV_EVENT_SCROLL_BEGIN, nullptr);
    lv_group_focus_next(g);
    // No ticks run in between: the item at 12 is at 2 as soon as the focus call returns.
    EXPECT_EQ(lv_obj_get_y(items[2]), 2);
    // Deleted while it scrolls: the scroll goes with it.
    lv_obj_remove_event_cb(list, jump);
    lv_group_focus_obj(items[0]);
    EXPECT_TRUE(lv_obj_is_scrolling(list));
    lv_obj_delete(list);
    EXPECT_EQ(lv_anim_count_running(), 0);
    EXPECT_EQ(lv_group_get_obj_count(g), 0u);
    // Lets time pass after the deletion, so that a timer or animation still holding the list would
    // show up here.
    run_to(3000);
    // The group belongs to no screen, so deleting the list emptied it but left it to be deleted
    // here.
    lv_group_delete(g);
}

} // namespace
} // namespace graphics_test
