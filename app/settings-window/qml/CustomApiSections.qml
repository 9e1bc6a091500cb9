import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The custom HTTP kind's part of the integration editor: connection, which calls are
// announced, the signing secret with the connection test, and the guide.
ColumnLayout {
    id: sections
    required property IntegrationEditorModel model
    spacing: 6

    SectionHeader { text: "Connection" }
    Repeater {
        model: ["url", "lookup_url", "api_key", "headers"]
        delegate: IntegrationField { required property string modelData; model: sections.model; key: modelData }
    }

    SectionHeader { text: "Which calls to announce" }
    Switch {
        objectName: "switch-events_enabled"
        text: sections.model.label("events_enabled")
        checked: sections.model.eventsEnabled
        onToggled: sections.model.setBoolValue("events_enabled", checked)
    }
    IntegrationField { model: sections.model; key: "event_url"; enabled: sections.model.eventsEnabled }
    ColumnLayout {
        objectName: "eventSwitches"
        enabled: sections.model.eventsEnabled
        spacing: 6
        Repeater {
            model: ["event_ringing", "event_answered", "event_ended", "event_missed", "event_outgoing", "event_rejected",
                    "event_answered_elsewhere"]
            delegate: Switch {
                required property string modelData
                objectName: "switch-" + modelData
                text: sections.model.label(modelData)
                // Read through the values so the switch follows every edit.
                checked: sections.model.values[modelData] === "true"
                onToggled: sections.model.setBoolValue(modelData, checked)
            }
        }
    }

    SectionHeader { text: "Security" }
    IntegrationField { model: sections.model; key: "hmac_secret"; enabled: sections.model.eventsEnabled }
    RowLayout {
        spacing: 10
        Button {
            objectName: "healthTestButton"
            text: sections.model.testRunning ? "Testing…" : "Test connection"
            enabled: !sections.model.testRunning
            onClicked: sections.model.runHealthTest()
        }
        Label {
            textFormat: Text.PlainText
            objectName: "healthTestResult"
            text: sections.model.testResult
            font.pixelSize: Theme.fontSmall
            color: text.startsWith("✓") ? Theme.greenText : Theme.redText
        }
    }

    SectionHeader { text: "Documentation" }
    Label {
        objectName: "guideLink"
        text: "View integration guide"
        textFormat: Text.PlainText
        color: Theme.accentInk
        font.underline: true
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: Qt.openUrlExternally(sections.model.guideURL)
        }
    }
}
