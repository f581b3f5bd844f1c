/*
 * Shows the daemon's state and menu as an indicator and passes the user's choices to the target
 * window. Each menu change builds a fresh GTK menu; if the current one is open, the new list
 * waits, and the hide signal leads to the replacement from an idle callback. Menu commands
 * likewise go through the main loop before the window acts, while the indicator's own signals find
 * this object through data stored under kOwnerKey. The indicator is created on the first Add and
 * then kept, so later calls only change its icon, menu or status.
 */
#include "tray/gtk/IndicatorIcon.h"

#include "tray/gtk/Latin1.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

// ---- an indicator that reports its fallback icon embedding -----------------
// The library's XEmbed fallback is a GtkStatusIcon of its own making; the
// subclass hooks its "embedded" notification, which is how a restarted tray
// shows up there.

namespace {

constexpr const char* kOwnerKey = "ixta-owner";
constexpr const char* kIdKey = "ixta-id";
constexpr const char* kCheckedKey = "ixta-checked";

// Gives null once the destructor has cleared the entry, so the signal handlers must test the
// result: the library may hold the indicator longer than its owner lives.
IndicatorIcon* OwnerOf(gpointer indicator) {
    return static_cast<IndicatorIcon*>(g_object_get_data(G_OBJECT(indicator), kOwnerKey));
}

// The notification comes for both directions of the change, so the property is read back and only
// a gained embedding counts as a new tray.
void OnEmbedded(GObject* statusIcon, GParamSpec*, gpointer indicator) {
    gboolean embedded = FALSE;
    g_object_get(statusIcon, "embedded", &embedded, nullptr);
    if (IndicatorIcon* owner = OwnerOf(indicator); owner && embedded) owner->TrayAppeared();
}

void OnConnectionChanged(AppIndicator* indicator, gboolean connected, gpointer) {
    if (IndicatorIcon* owner = OwnerOf(indicator); owner && connected) owner->TrayAppeared();
}

// The window hears of the menu and its commands after the signal, so that it
// may rebuild the menu without destroying it inside its own handler.
gboolean MenuShownLater(gpointer owner) {
    static_cast<IndicatorIcon*>(owner)->MenuOpened();
    return G_SOURCE_REMOVE;
}

void OnMenuShown(GtkWidget*, gpointer owner) { g_idle_add(MenuShownLater, owner); }

void OnMenuHidden(GtkWidget*, gpointer owner) { static_cast<IndicatorIcon*>(owner)->MenuHidden(); }

void OnActivate(GtkMenuItem* item, gpointer owner) {
    // A check item flips its own mark; the mark shows the daemon's state,
    // so it is put back until the daemon's answer changes it.
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
        // Setting the mark emits "activate" again when it changes; without the block this handler
        // would call itself and queue the command twice.
        g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(OnActivate), owner);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                       GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kCheckedKey)));
        g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(OnActivate), owner);
    }
    struct Pending {
        IndicatorIcon* owner;
        uint32_t id;
    };
    // The id is copied into Pending because the item may be destroyed before the idle callback
    // runs. GLib deletes the Pending after the callback or when the source is removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) {
            const auto* pending = static_cast<Pending*>(data);
            pending->owner->Command(pending->id);
            return G_SOURCE_REMOVE;
        },
        new Pending{static_cast<IndicatorIcon*>(owner), GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), kIdKey))},
        [](gpointer data) { delete static_cast<Pending*>(data); });
}

} // namespace

extern "C" {
// GObject treats a pointer to the instance as a pointer to its parent type, so the parent must
// remain the first member; the same holds for the class struct.
typedef struct {
    AppIndicator parent;
} IxtaIndicator;
typedef struct {
    AppIndicatorClass parent_class;
} IxtaIndicatorClass;
GType ixta_indicator_get_type(void);
}

G_DEFINE_TYPE(IxtaIndicator, ixta_indicator, APP_INDICATOR_TYPE)

// The library's fallback icon looks for the indicator's theme folder in the
// default icon theme's search path with a loop that runs past the path's
// end when the folder is not there yet, and crashes on what lies beyond.
// With the folder already there, the loop stops at it.
static void AddThemeFolderToDefaultTheme(AppIndicator* indicator) {
    const gchar* folder = app_indicator_get_icon_theme_path(indicator);
    if (folder == nullptr) return;
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(path[i], folder) == 0;
    g_strfreev(path);
    if (!present) gtk_icon_theme_append_search_path(theme, folder);
}

// Overrides the library's hook that makes the fallback icon. The theme folder has to be in the
// search path before the parent's version runs, and the signal can be connected only to the icon
// that version returns.
static GtkStatusIcon* ixta_indicator_fallback(AppIndicator* self) {
    AddThemeFolderToDefaultTheme(self);
    GtkStatusIcon* icon = APP_INDICATOR_CLASS(ixta_indicator_parent_class)->fallback(self);
    if (icon != nullptr) g_signal_connect(icon, "notify::embedded", G_CALLBACK(OnEmbedded), self);
    return icon;
}

static void ixta_indicator_class_init(IxtaIndicatorClass* klass) {
    APP_INDICATOR_CLASS(klass)->fallback = ixta_indicator_fallback;
}

static void ixta_indicator_init(IxtaIndicator*) {}

// ---- IndicatorIcon -----------------------------------------------------------

IndicatorIcon::IndicatorIcon(std::string iconFolder) : m_IconFolder(std::move(iconFolder)) {}

IndicatorIcon::~IndicatorIcon() {
    // The waiting idle callback holds a bare pointer to this object, so it must be removed before
    // the object goes.
    if (m_PendingSource != 0) g_source_remove(m_PendingSource);
    if (m_Indicator != nullptr) {
        g_object_set_data(G_OBJECT(m_Indicator), kOwnerKey, nullptr);
        g_object_unref(m_Indicator);
    }
    if (m_Menu != nullptr) {
        gtk_widget_destroy(m_Menu);
        g_object_unref(m_Menu);
    }
}

const char* IndicatorIcon::IconName(int state) {
    static constexpr const char* kNames[] = {"ixta-nodaemon", "ixta-idle",     "ixta-online",
                                             "ixta-dialfailed", "ixta-dialling", "ixta-diallock"};
    // States count from 1 and the table from 0: state 3 takes entry 2, "ixta-online". A state
    // outside 1 to 6, such as 0 or 7, shows "ixta-nodaemon".
    return state >= 1 && state <= 6 ? kNames[state - 1] : kNames[0];
}

void IndicatorIcon::Create(int state) {
    // Made with g_object_new on the subclass's type, since the library's own constructors would
    // make a plain AppIndicator without the fallback hook.
    m_Indicator = APP_INDICATOR(g_object_new(ixta_indicator_get_type(), "id", "IxtaAdmin", "category",
                                             "ApplicationStatus", "icon-name", IconName(state),
                                             "icon-theme-path", m_IconFolder.c_str(), nullptr));
    g_object_set_data(G_OBJECT(m_Indicator), kOwnerKey, this);
    app_indicator_set_title(m_Indicator, "Ixta Server");
    g_signal_connect(m_Indicator, "connection-changed", G_CALLBACK(OnConnectionChanged), nullptr);
    // The library shows an indicator only when it has a menu, so an empty one is attached if none
    // was set yet. A menu set before the first Add is already in m_Menu and only needs attaching.
    if (m_Menu == nullptr) SetMenu({});
    else app_indicator_set_menu(m_Indicator, GTK_MENU(m_Menu));
}

void IndicatorIcon::Add(int state) {
    if (m_Indicator == nullptr) Create(state);
    else app_indicator_set_icon_full(m_Indicator, IconName(state), "Ixta Server");
    app_indicator_set_status(m_Indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void IndicatorIcon::SetState(int state) {
    // Before the first Add there is nothing to change, and the state is not remembered; Add brings
    // its own.
    if (m_Indicator != nullptr) app_indicator_set_icon_full(m_Indicator, IconName(state), "Ixta Server");
}

void IndicatorIcon::Remove() {
    // Passive only hides the indicator; the object and its menu stay, and the next Add makes it
    // active again.
    if (m_Indicator != nullptr) app_indicator_set_status(m_Indicator, APP_INDICATOR_STATUS_PASSIVE);
}

void IndicatorIcon::SetMenu(const std::vector<MenuItem>& menu) {
    // An open menu (the fallback icon's popup) is not pulled away under the user.
    if (m_Menu != nullptr && gtk_widget_get_visible(m_Menu)) {
        // A further change while the menu is open overwrites this one, so only the latest list is
        // built.
        m_PendingMenu = menu;
        return;
    }
    ReplaceMenu(menu);
}

void IndicatorIcon::ReplaceMenu(const std::vector<MenuItem>& menu) {
    GtkWidget* built = BuildMenu(menu);
    // Takes a reference of our own, given back by the unref when the menu is replaced or this
    // object is destroyed.
    g_object_ref_sink(built);
    g_signal_connect(built, "show", G_CALLBACK(OnMenuShown), this);
    g_signal_connect(built, "hide", G_CALLBACK(OnMenuHidden), this);
    // The indicator gets the new menu before the old one is destroyed, so that it is not left with
    // a destroyed widget.
    if (m_Indicator != nullptr) app_indicator_set_menu(m_Indicator, GTK_MENU(built));
    if (m_Menu != nullptr) {
        gtk_widget_destroy(m_Menu);
        g_object_unref(m_Menu);
    }
    m_Menu = built;
}

GtkWidget* IndicatorIcon::BuildMenu(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& entry : items) {
        GtkWidget* item = nullptr;
        const std::string label = Utf8FromLatin1(entry.text);
        if (entry.separator) {
            item = gtk_separator_menu_item_new();
        } else if (!entry.submenu.empty()) {
            item = gtk_menu_item_new_with_label(label.c_str());
            // Submenus are built by recursion to whatever depth the list has. Their parent item
            // gets neither id nor handler, so opening a submenu sends no command.
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), BuildMenu(entry.submenu));
        } else {
            if (entry.checkable) {
                item = gtk_check_menu_item_new_with_label(label.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
                // Keeps the daemon's value for OnActivate to restore. The mark is set before the
                // handler is connected below, so building the menu triggers no command.
                g_object_set_data(G_OBJECT(item), kCheckedKey, GINT_TO_POINTER(entry.checked));
            } else {
                item = gtk_menu_item_new_with_label(label.c_str());
            }
            g_object_set_data(G_OBJECT(item), kIdKey, GUINT_TO_POINTER(entry.id));
            g_signal_connect(item, "activate", G_CALLBACK(OnActivate), this);
        }
        gtk_widget_set_sensitive(item, entry.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    // For a GtkMenu this shows the items but not the menu itself, so the visibility test in
    // SetMenu stays false until the menu is opened.
    gtk_widget_show_all(menu);
    return menu;
}

void IndicatorIcon::TrayAppeared() {
    if (m_Target != nullptr) m_Target->OnTaskbarCreated();
}

void IndicatorIcon::MenuHidden() {
    // One waiting callback is enough: it applies whatever list is pending when it runs.
    if (m_PendingSource != 0) return;
    m_PendingSource = g_idle_add(
        [](gpointer self) {
            static_cast<IndicatorIcon*>(self)->MenuClosed();
            return G_SOURCE_REMOVE;
        },
        this);
}

void IndicatorIcon::MenuClosed() {
    // The source ends with this callback, so its id is cleared first; the destructor must not
    // remove it again, and the next hide may queue a new one.
    m_PendingSource = 0;
    if (!m_PendingMenu) return;
    const std::vector<MenuItem> menu = std::move(*m_PendingMenu);
    m_PendingMenu.reset();
    ReplaceMenu(menu);
}

void IndicatorIcon::MenuOpened() {
    if (m_Target != nullptr) m_Target->OnMenuOpened();
}

void IndicatorIcon::Command(uint32_t id) {
    if (m_Target != nullptr) m_Target->OnCommand(id);
}
