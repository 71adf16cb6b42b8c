// The front (LED matrix) and back (grey OLED) themes: fonts from the font registry, shared
// styles, and the apply function that styles each new object by its class.
#include "lib/lvgl_addons/lv_themes.h"

#include <stdlib.h>
#include <string.h>

#include "applications/services/font_registry/font_registry.h"
#include "core/check.h"
#include "core/record.h"

// The view modules' classes. Weak: an image without the view modules leaves them null, and
// the apply function then meets none of them.
#define THEME_CLASSES(X)                                                                           \
    X(widget_lvgl_class)                                                                           \
    X(label_lvgl_class)                                                                            \
    X(menu_lvgl_class)                                                                             \
    X(menu_item_lvgl_class)                                                                        \
    X(menu_icon_lvgl_class)                                                                        \
    X(menu_icon_animated_lvgl_class)                                                               \
    X(menu_sublabel_lvgl_class)                                                                    \
    X(menu_arrow_lvgl_class)                                                                       \
    X(submenu_lvgl_class)                                                                          \
    X(submenu_item_lvgl_class)                                                                     \
    X(submenu_cursor_lvgl_class)                                                                   \
    X(dialog_lvgl_class)                                                                           \
    X(dialog_text_lvgl_class)                                                                      \
    X(dialog_text_sub_lvgl_class)                                                                  \
    X(dialog_option_lvgl_class)                                                                    \
    X(dialog_cursor_lvgl_class)                                                                    \
    X(var_item_list_lvgl_class)                                                                    \
    X(var_item_lvgl_class)                                                                         \
    X(var_item_editor_lvgl_class)                                                                  \
    X(var_item_cursor_lvgl_class)                                                                  \
    X(var_item_arrow_lvgl_class)                                                                   \
    X(progress_bar_lvgl_class)                                                                     \
    X(progress_bar_fill_lvgl_class)                                                                \
    X(anim_title_card_lvgl_class)                                                                  \
    X(title_card_label_lvgl_class)                                                                 \
    X(title_card_container_lvgl_class)                                                             \
    X(qr_code_card_lvgl_class)

extern "C" {
#define THEME_DECLARE_CLASS(name) extern const lv_obj_class_t name __attribute__((weak));
THEME_CLASSES(THEME_DECLARE_CLASS)
#undef THEME_DECLARE_CLASS
}

namespace {

// The fonts' files; the first three are built in (the font registry answers them from memory).
#define THEME_FONT(name) "/ext/apps_assets/shared/fonts/" name ".font"

bool is(const lv_obj_t* obj, const lv_obj_class_t* c) {
    return c != nullptr && lv_obj_get_class(obj) == c;
}

bool is_widget(const lv_obj_t* obj) {
    return &widget_lvgl_class != nullptr && lv_obj_has_class(obj, &widget_lvgl_class);
}

void add(lv_obj_t* obj, const lv_style_t& style, lv_style_selector_t selector = 0) {
    lv_obj_add_style(obj, &style, selector);
}

constexpr lv_style_selector_t kFocused = LV_STATE_FOCUSED;
constexpr lv_style_selector_t kEdited = LV_STATE_EDITED;
constexpr lv_style_selector_t kDisabled = LV_STATE_DISABLED;

// ---- Front ---------------------------------------------------------------------------------

struct FrontTheme {
    lv_theme_t theme;
    lv_style_t screen, normal, focused, disabled, transparent, transparent_all, scrollbar,
        menu_item, menu_icon, menu_icon_animated, menu_sublabel, menu_arrow, submenu, submenu_item,
        submenu_cursor, dialog, dialog_text, var_item, var_item_editor, margin_right, title_card,
        progress_bar, progress_bar_fill;
};

void front_styles(FrontTheme* t) {
    lv_style_t* all[] = {&t->screen,           &t->normal,
                         &t->focused,          &t->disabled,
                         &t->transparent,      &t->transparent_all,
                         &t->scrollbar,        &t->menu_item,
                         &t->menu_icon,        &t->menu_icon_animated,
                         &t->menu_sublabel,    &t->menu_arrow,
                         &t->submenu,          &t->submenu_item,
                         &t->submenu_cursor,   &t->dialog,
                         &t->dialog_text,      &t->var_item,
                         &t->var_item_editor,  &t->margin_right,
                         &t->title_card,       &t->progress_bar,
                         &t->progress_bar_fill};
    for (lv_style_t* s : all) {
        lv_style_init(s);
    }
    const lv_font_t* normal = t->theme.font_normal;
    lv_style_set_bg_opa(&t->screen, LV_OPA_COVER);
    lv_style_set_bg_color(&t->screen, lv_color_black());
    lv_style_set_text_opa(&t->normal, LV_OPA_COVER);
    lv_style_set_text_color(&t->normal, lv_color_hex(0x666666));
    lv_style_set_text_font(&t->normal, normal);
    lv_style_set_text_opa(&t->focused, LV_OPA_COVER);
    lv_style_set_text_color(&t->focused, lv_color_white());
    lv_style_set_text_opa(&t->disabled, 127);
    lv_style_set_image_opa(&t->disabled, 127);
    lv_style_set_bg_opa(&t->transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&t->transparent, LV_OPA_TRANSP);
    lv_style_set_image_opa(&t->transparent, LV_OPA_TRANSP);
    lv_style_set_opa(&t->transparent_all, LV_OPA_TRANSP);
    lv_style_set_width(&t->scrollbar, 1);
    lv_style_set_length(&t->scrollbar, 3);
    lv_style_set_bg_opa(&t->scrollbar, LV_OPA_COVER);
    lv_style_set_bg_color(&t->scrollbar, lv_color_white());
    lv_style_set_outline_opa(&t->scrollbar, 51);
    lv_style_set_outline_color(&t->scrollbar, lv_color_white());
    lv_style_set_margin_top(&t->menu_item, -1);
    lv_style_set_image_opa(&t->menu_icon, LV_OPA_COVER);
    lv_style_set_opa(&t->menu_icon_animated, LV_OPA_COVER);
    lv_style_set_max_width(&t->menu_sublabel, 26);
    lv_style_set_pad_hor(&t->menu_arrow, 1);
    lv_style_set_text_font(&t->menu_arrow, normal);
    lv_style_set_pad_row(&t->submenu, 1);
    lv_style_set_pad_right(&t->submenu, 2);
    lv_style_set_margin_top(&t->submenu_item, -2);
    lv_style_set_pad_hor(&t->submenu_cursor, 1);
    lv_style_set_text_font(&t->submenu_cursor, normal);
    lv_style_set_layout(&t->dialog, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&t->dialog, LV_FLEX_FLOW_ROW);
    lv_style_set_flex_align(&t->dialog, LV_FLEX_ALIGN_SPACE_BETWEEN, LV_FLEX_ALIGN_CENTER,
                            LV_FLEX_ALIGN_CENTER);
    lv_style_set_pad_ver(&t->dialog_text, 0);
    lv_style_set_width(&t->dialog_text, lv_pct(100));
    lv_style_set_text_line_space(&t->dialog_text, -2);
    lv_style_set_max_height(&t->dialog_text, lv_pct(100));
    lv_style_set_margin_top(&t->var_item, -2);
    lv_style_set_text_line_space(&t->var_item, -2);
    lv_style_set_pad_column(&t->var_item_editor, 1);
    lv_style_set_pad_bottom(&t->var_item_editor, 1);
    lv_style_set_pad_right(&t->var_item_editor, 1);
    lv_style_set_margin_right(&t->margin_right, 2);
    lv_style_set_pad_column(&t->title_card, 2);
    lv_style_set_text_font(&t->title_card, t->theme.font_large);
    lv_style_set_bg_opa(&t->progress_bar, LV_OPA_COVER);
    lv_style_set_bg_color(&t->progress_bar, lv_color_hex(0x333333));
    lv_style_set_bg_opa(&t->progress_bar_fill, LV_OPA_COVER);
    lv_style_set_bg_color(&t->progress_bar_fill, lv_color_hex(0x104224));
    lv_style_set_bg_grad_color(&t->progress_bar_fill, lv_color_hex(0x16A34A));
    lv_style_set_bg_grad_dir(&t->progress_bar_fill, LV_GRAD_DIR_HOR);
}

void front_apply(lv_theme_t* theme, lv_obj_t* obj) {
    auto* t = reinterpret_cast<FrontTheme*>(theme);
    if (is_widget(obj)) {
        add(obj, t->scrollbar, LV_PART_SCROLLBAR);
    }
    if (lv_obj_get_parent(obj) == nullptr) {
        add(obj, t->screen);
    } else if (is(obj, &lv_obj_class) || is(obj, &widget_lvgl_class)) {
        add(obj, t->normal);
    } else if (is(obj, &lv_bar_class)) {
        add(obj, t->normal);
        add(obj, t->focused, LV_PART_INDICATOR);
    } else if (is(obj, &label_lvgl_class)) {
        add(obj, t->focused);
    } else if (is(obj, &menu_lvgl_class)) {
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
    } else if (is(obj, &menu_item_lvgl_class)) {
        add(obj, t->normal);
        add(obj, t->menu_item);
        add(obj, t->focused, kFocused);
    } else if (is(obj, &menu_icon_lvgl_class)) {
        add(obj, t->menu_icon, kFocused);
        add(obj, t->transparent);
        add(obj, t->margin_right);
        add(obj, t->margin_right, kFocused);
    } else if (is(obj, &menu_icon_animated_lvgl_class)) {
        add(obj, t->menu_icon_animated, kFocused);
        add(obj, t->transparent_all);
        add(obj, t->margin_right);
        add(obj, t->margin_right, kFocused);
    } else if (is(obj, &menu_sublabel_lvgl_class)) {
        add(obj, t->menu_sublabel);
        add(obj, t->transparent);
        add(obj, t->focused, kFocused);
    } else if (is(obj, &menu_arrow_lvgl_class)) {
        add(obj, t->menu_arrow);
        add(obj, t->transparent);
        add(obj, t->focused, kFocused);
    } else if (is(obj, &submenu_lvgl_class)) {
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        add(obj, t->normal);
        add(obj, t->submenu);
    } else if (is(obj, &submenu_item_lvgl_class)) {
        add(obj, t->submenu_item);
        add(obj, t->focused, kFocused);
    } else if (is(obj, &submenu_cursor_lvgl_class) || is(obj, &dialog_cursor_lvgl_class)) {
        add(obj, t->transparent);
        add(obj, t->focused, kFocused);
        add(obj, t->submenu_cursor);
    } else if (is(obj, &dialog_lvgl_class)) {
        add(obj, t->normal);
        add(obj, t->dialog);
    } else if (is(obj, &dialog_text_lvgl_class)) {
        add(obj, t->focused);
        add(obj, t->dialog_text);
    } else if (is(obj, &dialog_text_sub_lvgl_class)) {
        add(obj, t->normal);
        add(obj, t->dialog_text);
    } else if (is(obj, &dialog_option_lvgl_class)) {
        add(obj, t->normal);
        add(obj, t->focused, kFocused);
    } else if (is(obj, &var_item_list_lvgl_class)) {
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        add(obj, t->normal);
    } else if (is(obj, &var_item_lvgl_class)) {
        add(obj, t->var_item);
        add(obj, t->normal);
        add(obj, t->focused, kFocused);
    } else if (is(obj, &var_item_editor_lvgl_class)) {
        add(obj, t->normal);
        add(obj, t->focused, kEdited);
        add(obj, t->var_item_editor);
    } else if (is(obj, &var_item_cursor_lvgl_class)) {
        add(obj, t->transparent);
        add(obj, t->normal, kEdited);
        add(obj, t->focused, kFocused);
        add(obj, t->submenu_cursor);
    } else if (is(obj, &var_item_arrow_lvgl_class)) {
        add(obj, t->normal, kDisabled);
    } else if (is(obj, &progress_bar_lvgl_class)) {
        add(obj, t->progress_bar);
    } else if (is(obj, &progress_bar_fill_lvgl_class)) {
        add(obj, t->progress_bar_fill);
    } else if (is(obj, &anim_title_card_lvgl_class)) {
        add(obj, t->title_card);
    }
}

// ---- Back ----------------------------------------------------------------------------------

struct BackTheme {
    lv_theme_t theme;
    const lv_font_t* dialog_font;
    const lv_font_t* title_font;
    lv_style_t screen, normal, focused, disabled, inverted, transparent, scrollbar, menu, menu_item,
        menu_icon, menu_arrow, submenu_item, submenu_cursor, var_item, var_item_editor, dialog,
        dialog_text_main, dialog_text_sub, dialog_option, dialog_cursor, title_card_label,
        title_card_container, qr_code_card, progress_bar, progress_bar_fill;
};

void item_box(lv_style_t* s) {
    lv_style_set_pad_hor(s, 3);
    lv_style_set_pad_top(s, 2);
    lv_style_set_pad_bottom(s, 1);
    lv_style_set_radius(s, 4);
}

void back_styles(BackTheme* t) {
    lv_style_t* all[] = {&t->screen,           &t->normal,
                         &t->focused,          &t->disabled,
                         &t->inverted,         &t->transparent,
                         &t->scrollbar,        &t->menu,
                         &t->menu_item,        &t->menu_icon,
                         &t->menu_arrow,       &t->submenu_item,
                         &t->submenu_cursor,   &t->var_item,
                         &t->var_item_editor,  &t->dialog,
                         &t->dialog_text_main, &t->dialog_text_sub,
                         &t->dialog_option,    &t->dialog_cursor,
                         &t->title_card_label, &t->title_card_container,
                         &t->qr_code_card,     &t->progress_bar,
                         &t->progress_bar_fill};
    for (lv_style_t* s : all) {
        lv_style_init(s);
    }
    const lv_font_t* normal = t->theme.font_normal;
    lv_style_set_bg_opa(&t->screen, LV_OPA_COVER);
    lv_style_set_bg_color(&t->screen, lv_color_black());
    lv_style_set_text_opa(&t->normal, LV_OPA_COVER);
    lv_style_set_text_color(&t->normal, lv_color_hex(0xAAAAAA));
    lv_style_set_text_font(&t->normal, normal);
    lv_style_set_text_opa(&t->focused, LV_OPA_COVER);
    lv_style_set_text_color(&t->focused, lv_color_white());
    lv_style_set_text_opa(&t->disabled, LV_OPA_COVER);
    lv_style_set_text_color(&t->disabled, lv_color_hex(0x444444));
    lv_style_set_bg_opa(&t->inverted, LV_OPA_COVER);
    lv_style_set_text_opa(&t->inverted, LV_OPA_COVER);
    lv_style_set_bg_color(&t->inverted, lv_color_white());
    lv_style_set_text_color(&t->inverted, lv_color_black());
    lv_style_set_image_recolor(&t->inverted, lv_color_black());
    lv_style_set_bg_opa(&t->transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&t->transparent, LV_OPA_TRANSP);
    lv_style_set_width(&t->scrollbar, 1);
    lv_style_set_pad_right(&t->scrollbar, 1);
    lv_style_set_length(&t->scrollbar, 5);
    lv_style_set_bg_opa(&t->scrollbar, LV_OPA_COVER);
    lv_style_set_bg_color(&t->scrollbar, lv_color_white());
    lv_style_set_outline_opa(&t->scrollbar, LV_OPA_COVER);
    lv_style_set_outline_color(&t->scrollbar, lv_color_hex(0x444444));
    lv_style_set_pad_left(&t->menu, 2);
    lv_style_set_pad_top(&t->menu, 2);
    lv_style_set_pad_row(&t->menu, 2);
    lv_style_set_pad_right(&t->menu, 6);
    item_box(&t->menu_item);
    lv_style_set_flex_cross_place(&t->menu_item, LV_FLEX_ALIGN_CENTER);
    lv_style_set_margin_right(&t->menu_icon, 6);
    lv_style_set_image_recolor(&t->menu_icon, lv_color_hex(0xAAAAAA));
    lv_style_set_image_recolor_opa(&t->menu_icon, LV_OPA_COVER);
    lv_style_set_pad_left(&t->menu_arrow, 1);
    lv_style_set_text_font(&t->menu_arrow, normal);
    item_box(&t->submenu_item);
    lv_style_set_pad_column(&t->submenu_item, 3);
    lv_style_set_width(&t->submenu_cursor, 0);
    lv_style_set_margin_right(&t->submenu_cursor, -3);
    item_box(&t->var_item);
    lv_style_set_pad_column(&t->var_item, 3);
    lv_style_set_pad_column(&t->var_item_editor, 2);
    lv_style_set_margin_left(&t->var_item_editor, -3);
    lv_style_set_margin_right(&t->var_item_editor, -3);
    lv_style_set_margin_top(&t->var_item_editor, -2);
    lv_style_set_margin_bottom(&t->var_item_editor, -1);
    lv_style_set_layout(&t->dialog, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&t->dialog, LV_FLEX_FLOW_COLUMN);
    lv_style_set_flex_align(&t->dialog, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START,
                            LV_FLEX_ALIGN_START);
    lv_style_set_pad_left(&t->dialog, 2);
    lv_style_set_pad_top(&t->dialog, 2);
    lv_style_set_pad_right(&t->dialog, 2);
    lv_style_set_pad_row(&t->dialog, 2);
    lv_style_set_flex_grow(&t->dialog_text_main, 1);
    lv_style_set_text_font(&t->dialog_text_main, t->dialog_font);
    lv_style_set_margin_bottom(&t->dialog_text_main, 2);
    lv_style_set_flex_grow(&t->dialog_text_sub, 0);
    lv_style_set_max_width(&t->dialog_text_sub, lv_pct(60));
    lv_style_set_text_font(&t->dialog_text_sub, t->dialog_font);
    lv_style_set_width(&t->dialog_option, lv_pct(100));
    lv_style_set_width(&t->dialog_cursor, LV_SIZE_CONTENT);
    lv_style_set_margin_right(&t->dialog_cursor, 0);
    lv_style_set_pad_left(&t->dialog_cursor, 3);
    lv_style_set_text_color(&t->title_card_label, lv_color_white());
    lv_style_set_text_font(&t->title_card_label, t->title_font);
    lv_style_set_layout(&t->title_card_container, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(&t->title_card_container, LV_FLEX_FLOW_ROW);
    lv_style_set_flex_cross_place(&t->title_card_container, LV_FLEX_ALIGN_CENTER);
    lv_style_set_pad_column(&t->title_card_container, 6);
    lv_style_set_radius(&t->qr_code_card, 4);
    lv_style_set_pad_all(&t->qr_code_card, 4);
    lv_style_set_bg_opa(&t->qr_code_card, LV_OPA_COVER);
    lv_style_set_bg_color(&t->qr_code_card, lv_color_white());
    lv_style_set_bg_opa(&t->progress_bar, 51);
    lv_style_set_radius(&t->progress_bar, 3);
    lv_style_set_bg_opa(&t->progress_bar_fill, LV_OPA_COVER);
    lv_style_set_bg_color(&t->progress_bar_fill, lv_color_white());
    lv_style_set_radius(&t->progress_bar_fill, 3);
}

void back_apply(lv_theme_t* theme, lv_obj_t* obj) {
    auto* t = reinterpret_cast<BackTheme*>(theme);
    if (is_widget(obj)) {
        add(obj, t->scrollbar, LV_PART_SCROLLBAR);
    }
    if (lv_obj_get_parent(obj) == nullptr) {
        add(obj, t->screen);
    } else if (is(obj, &lv_obj_class) || is(obj, &widget_lvgl_class)) {
        add(obj, t->normal);
    } else if (is(obj, &lv_bar_class)) {
        add(obj, t->normal);
        add(obj, t->focused, LV_PART_INDICATOR);
    } else if (is(obj, &label_lvgl_class)) {
        add(obj, t->focused);
    } else if (is(obj, &menu_lvgl_class) || is(obj, &submenu_lvgl_class) ||
               is(obj, &var_item_list_lvgl_class)) {
        add(obj, t->menu);
    } else if (is(obj, &menu_item_lvgl_class)) {
        add(obj, t->normal);
        add(obj, t->inverted, kFocused);
        add(obj, t->menu_item);
    } else if (is(obj, &menu_icon_lvgl_class)) {
        add(obj, t->menu_icon);
        add(obj, t->inverted, kFocused);
    } else if (is(obj, &menu_sublabel_lvgl_class)) {
        add(obj, t->transparent);
        add(obj, t->inverted, kFocused);
    } else if (is(obj, &menu_arrow_lvgl_class)) {
        add(obj, t->menu_arrow);
        add(obj, t->transparent);
        add(obj, t->inverted, kFocused);
    } else if (is(obj, &submenu_item_lvgl_class)) {
        add(obj, t->normal);
        add(obj, t->inverted, kFocused);
        add(obj, t->submenu_item);
    } else if (is(obj, &submenu_cursor_lvgl_class) || is(obj, &var_item_cursor_lvgl_class)) {
        add(obj, t->submenu_cursor);
    } else if (is(obj, &dialog_lvgl_class)) {
        add(obj, t->dialog);
    } else if (is(obj, &dialog_text_lvgl_class)) {
        add(obj, t->normal);
        add(obj, t->focused);
        add(obj, t->dialog_text_main);
    } else if (is(obj, &dialog_text_sub_lvgl_class)) {
        add(obj, t->normal);
        add(obj, t->dialog_text_sub);
    } else if (is(obj, &dialog_option_lvgl_class)) {
        add(obj, t->normal);
        add(obj, t->inverted, kFocused);
        add(obj, t->submenu_item);
        add(obj, t->dialog_option);
    } else if (is(obj, &dialog_cursor_lvgl_class)) {
        add(obj, t->submenu_cursor);
        add(obj, t->inverted, kFocused);
        add(obj, t->dialog_cursor, kFocused);
    } else if (is(obj, &var_item_lvgl_class)) {
        add(obj, t->normal);
        add(obj, t->inverted, kFocused);
        add(obj, t->var_item);
    } else if (is(obj, &var_item_editor_lvgl_class)) {
        add(obj, t->var_item);
        add(obj, t->var_item_editor);
        add(obj, t->inverted, kEdited);
    } else if (is(obj, &var_item_arrow_lvgl_class)) {
        add(obj, t->normal, kDisabled);
        add(obj, t->menu_arrow);
        add(obj, t->menu_arrow, kDisabled);
    } else if (is(obj, &progress_bar_lvgl_class)) {
        add(obj, t->progress_bar);
    } else if (is(obj, &progress_bar_fill_lvgl_class)) {
        add(obj, t->progress_bar_fill);
    } else if (is(obj, &title_card_label_lvgl_class)) {
        add(obj, t->title_card_label);
    } else if (is(obj, &title_card_container_lvgl_class)) {
        add(obj, t->title_card_container);
    } else if (is(obj, &qr_code_card_lvgl_class)) {
        add(obj, t->qr_code_card);
    }
}

template <typename Theme>
Theme* theme_alloc(lv_display_t* display) {
    auto* t = static_cast<Theme*>(calloc(1, sizeof(Theme)));
    mavo_check(t);
    t->theme.disp = display;
    return t;
}

} // namespace

extern "C" {

lv_theme_t* lv_theme_front_alloc(lv_display_t* display) {
    auto* t = theme_alloc<FrontTheme>(display);
    auto* registry = static_cast<FontRegistry*>(mavo_record_open(RECORD_FONT_REGISTRY));
    t->theme.font_small = font_registry_load_font(registry, THEME_FONT("lumetta_regular_5"));
    t->theme.font_normal = font_registry_load_font(registry, THEME_FONT("lumetta_regular_5"));
    t->theme.font_large = font_registry_load_font(registry, THEME_FONT("lumetta_regular_7"));
    front_styles(t);
    lv_theme_set_apply_cb(&t->theme, front_apply);
    return &t->theme;
}

lv_theme_t* lv_theme_back_alloc(lv_display_t* display) {
    auto* t = theme_alloc<BackTheme>(display);
    auto* registry = static_cast<FontRegistry*>(mavo_record_open(RECORD_FONT_REGISTRY));
    t->theme.font_small = font_registry_load_font(registry, THEME_FONT("lumetta_regular_5"));
    t->theme.font_normal = font_registry_load_font(registry, THEME_FONT("lumetta_regular_9"));
    t->theme.font_large = font_registry_load_font(registry, THEME_FONT("lumetta_bold_10"));
    t->dialog_font = font_registry_load_font(registry, THEME_FONT("lumetta_regular_7"));
    t->title_font = font_registry_load_font(registry, THEME_FONT("lumetta_regular_14"));
    back_styles(t);
    lv_theme_set_apply_cb(&t->theme, back_apply);
    return &t->theme;
}

} // extern "C"
