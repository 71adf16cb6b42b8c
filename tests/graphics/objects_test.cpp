// Objects, classes and events, styles, positions, and timers.
#include <string>
#include <vector>

#include "host_display.h"

namespace graphics_test {
namespace {

class ObjectsTest : public GraphicsTest {};

std::vector<std::string> g_calls;

struct Custom {
    lv_obj_t obj;
    int value;
};

void custom_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    reinterpret_cast<Custom*>(obj)->value = 42;
    g_calls.push_back("constructor");
}
void custom_destructor(const lv_obj_class_t*, lv_obj_t*) {
    g_calls.push_back("destructor");
}
void custom_event(const lv_obj_class_t* c, lv_event_t* e) {
    lv_obj_event_base(c, e);
    if (lv_event_get_code(e) == LV_EVENT_CREATE) {
        g_calls.push_back("class create");
    }
}
const lv_obj_class_t custom_class = {
    &lv_obj_class, custom_constructor, custom_destructor, custom_event, nullptr, "custom", 0, 0,
    sizeof(Custom)};
const lv_obj_class_t derived_class = {&custom_class, nullptr, nullptr, nullptr, nullptr,
                                      "derived",     0,       0,       0};

TEST_F(ObjectsTest, CustomClassRunsThemeThenConstructorThenCreateEvents) {
    HostDisplay d(20, 10, LV_COLOR_FORMAT_L8);
    g_calls.clear();
    lv_theme_t theme{};
    theme.apply_cb = [](lv_theme_t*, lv_obj_t*) { g_calls.push_back("theme"); };
    lv_display_set_theme(d.disp, &theme);
    lv_display_add_event_cb(
        d.disp,
        [](lv_event_t* e) {
            auto* obj = static_cast<lv_obj_t*>(lv_event_get_param(e));
            if (lv_obj_has_class(obj, &custom_class)) {
                g_calls.push_back("display create " +
                                  std::to_string(reinterpret_cast<Custom*>(obj)->value));
            }
        },
        LV_EVENT_CREATE, nullptr);
    lv_obj_t* obj = lv_obj_class_create_obj(&derived_class, lv_display_get_screen_active(d.disp));
    lv_obj_class_init_obj(obj);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"theme", "constructor", "class create",
                                                 "display create 42"}));
    EXPECT_TRUE(lv_obj_has_class(obj, &lv_obj_class));
    EXPECT_FALSE(lv_obj_check_type(obj, &custom_class));
    g_calls.clear();
    lv_obj_delete(obj);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"destructor"}));
}

TEST_F(ObjectsTest, DeletingAParentDeletesItsChildrenAndUnlinksIt) {
    HostDisplay d(20, 10, LV_COLOR_FORMAT_L8);
    lv_obj_t* screen = lv_display_get_screen_active(d.disp);
    lv_obj_t* a = lv_obj_create(screen);
    lv_obj_t* b = lv_obj_create(screen);
    lv_obj_t* a1 = lv_obj_create(a);
    ASSERT_EQ(lv_obj_get_child_count(screen), 2u);
    EXPECT_EQ(lv_obj_get_child(screen, -1), b);
    EXPECT_EQ(lv_obj_get_index(b), 1);
    EXPECT_EQ(lv_obj_get_parent(a1), a);
    EXPECT_EQ(lv_obj_get_screen(a1), screen);
    EXPECT_EQ(lv_obj_get_display(a1), d.disp);
    lv_obj_delete(a);
    EXPECT_EQ(lv_obj_get_child_count(screen), 1u);
    EXPECT_EQ(lv_obj_get_child(screen, 0), b);
    EXPECT_FALSE(lv_obj_is_valid(a1));
    EXPECT_TRUE(lv_obj_is_valid(b));
}

TEST_F(ObjectsTest, LayersAreDistinctScreensOfTheDisplay) {
    HostDisplay d(20, 10, LV_COLOR_FORMAT_L8);
    lv_obj_t* layers[] = {lv_display_get_layer_bottom(d.disp), lv_display_get_screen_active(d.disp),
                          lv_display_get_layer_top(d.disp), lv_display_get_layer_sys(d.disp)};
    for (int i = 0; i < 4; i++) {
        ASSERT_NE(layers[i], nullptr);
        EXPECT_EQ(lv_obj_get_parent(layers[i]), nullptr);
        EXPECT_EQ(lv_obj_get_display(layers[i]), d.disp);
        EXPECT_EQ(lv_obj_get_width(layers[i]), 20);
        for (int j = 0; j < i; j++) {
            EXPECT_NE(layers[i], layers[j]);
        }
    }
    EXPECT_FALSE(lv_obj_has_flag(layers[2], LV_OBJ_FLAG_SCROLLABLE));
    lv_obj_remove_flag(layers[1], LV_OBJ_FLAG_SCROLLABLE);
    EXPECT_FALSE(lv_obj_has_flag(layers[1], LV_OBJ_FLAG_SCROLLABLE));
}

TEST_F(ObjectsTest, SizesPositionsAndAlignment) {
    HostDisplay d(100, 50, LV_COLOR_FORMAT_L8);
    lv_obj_t* parent = lv_obj_create(lv_display_get_screen_active(d.disp));
    lv_obj_set_pos(parent, 10, 5);
    lv_obj_set_size(parent, 60, 40);
    lv_obj_set_style_pad_all(parent, 2, 0);
    struct Case {
        lv_align_t align;
        int32_t x, y; // expected offset in the parent
    } cases[] = {{LV_ALIGN_TOP_LEFT, 3, 4},
                 {LV_ALIGN_TOP_MID, 2 + 23 + 1, 4},
                 {LV_ALIGN_TOP_RIGHT, 2 + 46 + 1, 4},
                 {LV_ALIGN_CENTER, 2 + 23 + 1, 2 + 13 + 2},
                 {LV_ALIGN_BOTTOM_RIGHT, 2 + 46 + 1, 2 + 26 + 2}};
    for (const Case& c : cases) {
        lv_obj_t* child = lv_obj_create(parent);
        lv_obj_set_size(child, 10, 10);
        lv_obj_align(child, c.align, 1, 2);
        EXPECT_EQ(lv_obj_get_x(child), c.x) << c.align;
        EXPECT_EQ(lv_obj_get_y(child), c.y) << c.align;
        lv_area_t coords;
        lv_obj_get_coords(child, &coords);
        EXPECT_EQ(coords.x1, 10 + c.x);
        EXPECT_EQ(lv_area_get_width(&coords), 10);
        lv_obj_delete(child);
    }
    lv_obj_t* half = lv_obj_create(parent);
    lv_obj_set_size(half, lv_pct(50), lv_pct(25));
    EXPECT_EQ(lv_obj_get_width(half), 28); // of the 56-pixel content width
    EXPECT_EQ(lv_obj_get_height(half), 9);
    lv_obj_set_style_max_width(half, 20, 0);
    EXPECT_EQ(lv_obj_get_width(half), 20);
}

TEST_F(ObjectsTest, ContentSizeFollowsChildrenAndLabelText) {
    HostDisplay d(100, 50, LV_COLOR_FORMAT_L8);
    lv_obj_t* box = lv_obj_create(lv_display_get_screen_active(d.disp));
    lv_obj_set_size(box, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_pad_all(box, 1, 0);
    lv_obj_t* label = lv_label_create(box);
    lv_label_set_text(label, "AB");
    // Two 4-pixel advances minus the last letter's spacing: 8 wide; one 7-pixel line.
    EXPECT_EQ(lv_obj_get_width(label), 8);
    EXPECT_EQ(lv_obj_get_height(label), 7);
    EXPECT_EQ(lv_obj_get_width(box), 10);
    lv_label_set_text(label, "AB\nC");
    EXPECT_EQ(lv_obj_get_height(label), 14);
    EXPECT_EQ(lv_obj_get_height(box), 16);
}

TEST_F(ObjectsTest, StylesLocalOverSharedStatesAndInheritance) {
    HostDisplay d(20, 10, LV_COLOR_FORMAT_L8);
    lv_obj_t* parent = lv_obj_create(lv_display_get_screen_active(d.disp));
    lv_obj_t* child = lv_obj_create(parent);
    lv_style_t older;
    lv_style_t newer;
    lv_style_init(&older);
    lv_style_init(&newer);
    lv_style_set_radius(&older, 1);
    lv_style_set_radius(&newer, 2);
    lv_style_set_text_color(&older, lv_color_hex(0x112233));
    lv_obj_add_style(child, &older, 0);
    lv_obj_add_style(child, &newer, 0);
    EXPECT_EQ(lv_obj_get_style_radius(child, LV_PART_MAIN), 2); // the newer shared style
    lv_obj_set_style_radius(child, 3, 0);
    EXPECT_EQ(lv_obj_get_style_radius(child, LV_PART_MAIN), 3); // local wins
    lv_obj_set_style_radius(child, 4, LV_STATE_FOCUSED);
    EXPECT_EQ(lv_obj_get_style_radius(child, LV_PART_MAIN), 3);
    lv_obj_add_state(child, LV_STATE_FOCUSED);
    EXPECT_EQ(lv_obj_get_style_radius(child, LV_PART_MAIN), 4);
    lv_obj_remove_state(child, LV_STATE_FOCUSED);
    EXPECT_EQ(lv_obj_get_style_radius(child, LV_PART_MAIN), 3);
    // Other parts keep their own values.
    lv_obj_set_style_bg_opa(child, 50, LV_PART_SCROLLBAR);
    EXPECT_EQ(lv_obj_get_style_bg_opa(child, LV_PART_MAIN), 0);
    EXPECT_EQ(lv_obj_get_style_bg_opa(child, LV_PART_SCROLLBAR), 50);
    // Text properties come from the parent when the child has none; others do not.
    lv_obj_t* grandchild = lv_obj_create(child);
    lv_obj_set_style_text_opa(parent, 99, 0);
    lv_obj_set_style_border_width(parent, 5, 0);
    EXPECT_EQ(lv_obj_get_style_text_opa(grandchild, LV_PART_MAIN), 99);
    EXPECT_EQ(lv_obj_get_style_text_color(grandchild, LV_PART_MAIN).red, 0x11);
    EXPECT_EQ(lv_obj_get_style_border_width(grandchild, LV_PART_MAIN), 0);
    EXPECT_EQ(lv_obj_get_style_text_font(grandchild, LV_PART_MAIN), &lv_font_pixel_5);
    lv_obj_delete(parent);
    lv_style_reset(&older);
    lv_style_reset(&newer);
}

TEST_F(ObjectsTest, EventCallbacksFilterAndGetUserData) {
    HostDisplay d(20, 10, LV_COLOR_FORMAT_L8);
    lv_obj_t* obj = lv_obj_create(lv_display_get_screen_active(d.disp));
    static int hits;
    hits = 0;
    int marker = 0;
    lv_obj_add_event_cb(
        obj,
        [](lv_event_t* e) {
            EXPECT_EQ(lv_event_get_code(e), LV_EVENT_VALUE_CHANGED);
            hits += *static_cast<int*>(lv_event_get_user_data(e)) == 0 ? 1 : 100;
        },
        LV_EVENT_VALUE_CHANGED, &marker);
    lv_obj_send_event(obj, LV_EVENT_VALUE_CHANGED, nullptr);
    lv_obj_send_event(obj, LV_EVENT_KEY, nullptr);
    EXPECT_EQ(hits, 1);
}

class TimersTest : public GraphicsTest {};

TEST_F(TimersTest, PeriodPauseResumeAndRepeatCount) {
    static int runs[3];
    runs[0] = runs[1] = runs[2] = 0;
    auto count = [](lv_timer_t* t) { ++*static_cast<int*>(lv_timer_get_user_data(t)); };
    lv_timer_t* every_10 = lv_timer_create(count, 10, &runs[0]);
    lv_timer_t* twice = lv_timer_create(count, 5, &runs[1]);
    lv_timer_set_repeat_count(twice, 2);
    lv_timer_create(count, 1000, &runs[2]);
    for (g_tick = 0; g_tick <= 100; g_tick++) {
        lv_timer_handler();
        if (g_tick == 30) {
            lv_timer_pause(every_10);
        }
        if (g_tick == 60) {
            lv_timer_resume(every_10);
        }
    }
    EXPECT_EQ(runs[0], 3 + 4); // 10, 20, 30; after the resume 61, 71, 81, 91
    EXPECT_EQ(runs[1], 2);     // then it deleted itself
    EXPECT_EQ(runs[2], 0);
    g_tick = 100;
    lv_timer_pause(every_10);
    EXPECT_EQ(lv_timer_handler(), 1000u - 100u); // the time left until the next timer
}

TEST_F(TimersTest, ACallbackMayDeleteItsOwnTimer) {
    static int runs;
    runs = 0;
    lv_timer_create(
        [](lv_timer_t* t) {
            runs++;
            lv_timer_delete(t);
        },
        1, nullptr);
    for (g_tick = 1; g_tick < 5; g_tick++) {
        lv_timer_handler();
    }
    EXPECT_EQ(runs, 1);
}

} // namespace
} // namespace graphics_test
