import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Window
import Talvane.UI
import Talvane.SettingsWindow

// The settings window's content: the page sidebar, the page on show with the lock banner
// above it, and Cancel / Apply / Save.
Rectangle {
    id: root
    objectName: "settingsView"

    // Injected by the host.
    property QtObject settingsManager
    property QtObject sipManager
    // The services the PBX, Integrations and Phonebook pages hand changes to; a page leaves
    // a missing one alone.
    property QtObject amiManager
    property QtObject provisioningManager
    property QtObject integrationManager
    property QtObject contactsManager
    property QtObject commandHookManager
    // The update service as the General page reads it (an UpdateSource).
    property QtObject updateManager
    // The provisioned company's name and logo (a BrandingManager), for the General page's About.
    property QtObject branding
    property var lockedNames: []
    // Sentences about policy settings that were refused for the user's protection.
    property var policyWarnings: []

    readonly property SettingsWindowModel windowModel: SettingsWindowModel {
        lockedNames: root.lockedNames
        settingsManager: root.settingsManager
        onCloseRequested: {
            root.closeRequested()
            if (root.Window.window) root.Window.window.close()
        }
    }
    signal closeRequested()

    color: Theme.window
    implicitWidth: 900
    implicitHeight: 620

    // The window's size limits; the user may resize it within them.
    Connections {
        target: root.Window.window
        ignoreUnknownSignals: true
        function onActiveChanged() { root.applyLimits() }
    }
    function applyLimits() { root.limitWindow(root.Window.window) }
    // Left untyped: the window is set through its generic properties, which the ahead-of-time
    // compiler of Qt 6.4 cannot type (it crashes on them).
    function limitWindow(w) {
        if (!w) return
        w.minimumWidth = 700; w.maximumWidth = 1200
        w.minimumHeight = 480; w.maximumHeight = 900
    }
    Component.onCompleted: applyLimits()

    Shortcut { sequence: "Escape"; onActivated: root.windowModel.cancel() }
    Shortcut { sequence: "Ctrl+S"; onActivated: { root.forceActiveFocus(); root.windowModel.save() } }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            spacing: 0
            Layout.fillWidth: true
            Layout.fillHeight: true

            Rectangle {
                objectName: "sidebar"
                Layout.preferredWidth: 180
                Layout.fillHeight: true
                color: Theme.alternateBase
                Flickable {
                    anchors.fill: parent
                    contentHeight: entries.implicitHeight + 20
                    clip: true
                    ColumnLayout {
                        id: entries
                        x: 6; y: 10
                        width: parent.width - 12
                        spacing: 2
                        Repeater {
                            model: root.windowModel.pages
                            delegate: ColumnLayout {
                                required property var modelData
                                spacing: 0
                                Layout.fillWidth: true
                                SidebarItem {
                                    title: modelData.title
                                    symbol: modelData.icon
                                    built: modelData.built
                                    selected: root.windowModel.selectedTab === modelData.title
                                    onClicked: root.windowModel.selectedTab = modelData.title
                                }
                                Rectangle {
                                    visible: modelData.dividerAfter
                                    Layout.fillWidth: true
                                    Layout.topMargin: 4
                                    Layout.bottomMargin: 4
                                    implicitHeight: 1
                                    color: Theme.separator
                                }
                            }
                        }
                    }
                }
            }
            Rectangle { Layout.fillHeight: true; implicitWidth: 1; color: Theme.separator }

            ColumnLayout {
                spacing: 0
                Layout.fillWidth: true
                Layout.fillHeight: true

                RowLayout {
                    objectName: "lockBanner"
                    visible: root.windowModel.showLockBanner
                    spacing: 6
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.topMargin: 10
                    SettingsIcon { name: "lock"; size: Theme.fontCaption; color: Theme.secondaryText }
                    Label {
                        text: "Some settings are set by your administrator and cannot be changed here."
                        font.pixelSize: Theme.fontCaption
                        color: Theme.secondaryText
                        Layout.fillWidth: true
                    }
                }
                Repeater {
                    model: root.policyWarnings
                    delegate: Label {
                        objectName: "policyWarning"
                        required property var modelData
                        text: modelData
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        font.pixelSize: Theme.fontCaption
                        color: Theme.orangeText
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        Layout.topMargin: 6
                    }
                }
                Label {
                    objectName: "secretsBanner"
                    visible: root.windowModel.showSecretsBanner
                    text: root.windowModel.secretsNote
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: Theme.fontCaption
                    color: Theme.orangeText
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.topMargin: 10
                }

                Loader {
                    id: page
                    objectName: "pageLoader"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    sourceComponent: root.windowModel.shownPage === "Network" ? networkPage
                                   : root.windowModel.shownPage === "Audio" ? audioPage
                                   : root.windowModel.shownPage === "Feature Codes" ? featureCodesPage
                                   : root.windowModel.shownPage === "Dial Rules" ? dialRulesPage
                                   : root.windowModel.shownPage === "BLF" ? blfPage
                                   : root.windowModel.shownPage === "Messaging" ? messagingPage
                                   : root.windowModel.shownPage === "PBX" ? pbxPage
                                   : root.windowModel.shownPage === "Integrations" ? integrationsPage
                                   : root.windowModel.shownPage === "Popup" ? popupPage
                                   : root.windowModel.shownPage === "Phonebook" ? phonebookPage
                                   : root.windowModel.shownPage === "Activation" ? activationPage
                                   : root.windowModel.shownPage === "General" ? generalPage
                                   : accountsPage
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            Item { Layout.fillWidth: true }
            Label {
                objectName: "saveBlockedNote"
                visible: !root.windowModel.canSave
                text: "Correct the marked fields to save."
                color: Theme.redText
                font.pixelSize: Theme.fontSmall
            }
            Button {
                objectName: "cancelButton"
                text: "Cancel"
                onClicked: root.windowModel.cancel()
            }
            Button {
                objectName: "applyButton"
                text: "Apply"
                enabled: root.windowModel.canSave
                onClicked: { root.forceActiveFocus(); root.windowModel.apply() }
            }
            ProminentButton {
                objectName: "saveButton"
                text: "Save"
                enabled: root.windowModel.canSave
                opacity: enabled ? 1.0 : 0.5
                onClicked: { root.forceActiveFocus(); root.windowModel.save() }
            }
        }
    }

    Component {
        id: accountsPage
        AccountsPage { settingsManager: root.settingsManager; sipManager: root.sipManager; windowModel: root.windowModel }
    }
    Component {
        id: networkPage
        NetworkPage { settingsManager: root.settingsManager; sipManager: root.sipManager; windowModel: root.windowModel }
    }
    Component {
        id: featureCodesPage
        FeatureCodesPage { settingsManager: root.settingsManager; sipManager: root.sipManager; windowModel: root.windowModel }
    }
    Component {
        id: dialRulesPage
        DialRulesPage { settingsManager: root.settingsManager; sipManager: root.sipManager; windowModel: root.windowModel }
    }
    Component {
        id: blfPage
        BLFPage { settingsManager: root.settingsManager; sipManager: root.sipManager; windowModel: root.windowModel }
    }
    Component {
        id: messagingPage
        MessagingPage { settingsManager: root.settingsManager; sipManager: root.sipManager; windowModel: root.windowModel }
    }
    Component {
        id: generalPage
        GeneralPage {
            settingsManager: root.settingsManager; sipManager: root.sipManager; windowModel: root.windowModel
            updateManager: root.updateManager
            branding: root.branding
        }
    }
    Component {
        id: audioPage
        AudioPage { settingsManager: root.settingsManager; sipManager: root.sipManager; windowModel: root.windowModel }
    }
    Component {
        id: pbxPage
        PBXPage {
            settingsManager: root.settingsManager; sipManager: root.sipManager; windowModel: root.windowModel
            amiManager: root.amiManager; provisioningManager: root.provisioningManager
        }
    }
    Component {
        id: integrationsPage
        IntegrationsPage {
            settingsManager: root.settingsManager; sipManager: root.sipManager; windowModel: root.windowModel
            integrationManager: root.integrationManager; commandHookManager: root.commandHookManager
        }
    }
    Component {
        id: popupPage
        PopupPage { settingsManager: root.settingsManager; sipManager: root.sipManager; windowModel: root.windowModel }
    }
    Component {
        id: phonebookPage
        PhonebookPage { contactsManager: root.contactsManager }
    }
    Component {
        id: activationPage
        ActivationPage { provisioningManager: root.provisioningManager }
    }
}
