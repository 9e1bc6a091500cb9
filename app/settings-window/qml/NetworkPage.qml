import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Talvane.UI
import Talvane.SettingsWindow

// The "Network" page: NAT traversal, ports, encryption, keep-alive, ICE and port knocking,
// stored when the window saves.
ScrollView {
    id: page
    objectName: "networkPage"
    property alias settingsManager: vm.settingsManager
    property alias sipManager: vm.sipManager
    property alias windowModel: vm.window
    readonly property NetworkPageModel model: vm

    NetworkPageModel { id: vm }
    Component.onCompleted: vm.load()
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        x: 20
        width: page.availableWidth - 40
        spacing: 4

        SectionHeader { text: "NAT Traversal" }
        SettingsRow {
            index: 0
            Switch {
                objectName: "stunEnabled"
                text: "Enable STUN"
                checked: vm.stunEnabled
                enabled: !vm.locks["network.stun_enabled"]
                onToggled: vm.stunEnabled = checked
            }
            LockMark { visible: !!vm.locks["network.stun_enabled"] }
            Item { Layout.fillWidth: true }
        }
        SettingsRow {
            index: 1
            Label { text: "STUN Server"; Layout.preferredWidth: 150 }
            TextField {
                objectName: "stunServer"
                text: vm.stunServer
                enabled: vm.stunEnabled && !vm.locks["network.stun_server"]
                onTextEdited: vm.stunServer = text
                Layout.fillWidth: true
            }
            LockMark { visible: !!vm.locks["network.stun_server"] }
        }

        SectionHeader { text: "Ports" }
        SettingsRow {
            index: 0
            Label { text: "Local SIP Port"; Layout.preferredWidth: 150 }
            SpinBox {
                objectName: "localSipPort"
                from: 0; to: 65535; editable: true
                // A port is a number, not an amount: "10000", never "10,000".
                textFromValue: (value, locale) => String(value)
                valueFromText: (text, locale) => parseInt(text, 10)
                value: vm.localSipPort
                enabled: !vm.locks["network.local_sip_port"]
                onValueModified: vm.localSipPort = value
            }
            LockMark { visible: !!vm.locks["network.local_sip_port"] }
            Label { text: "0 lets the system choose"; color: Theme.secondaryText; font.pixelSize: Theme.fontSmall }
            Item { Layout.fillWidth: true }
        }
        SettingsRow {
            id: rtpRow
            index: 1
            readonly property bool locked: !!vm.locks["network.rtp_port_min"] || !!vm.locks["network.rtp_port_max"]
            Label { text: "RTP Ports"; Layout.preferredWidth: 150 }
            SpinBox {
                objectName: "rtpPortMin"
                from: 0; to: 65535; editable: true
                // A port is a number, not an amount: "10000", never "10,000".
                textFromValue: (value, locale) => String(value)
                valueFromText: (text, locale) => parseInt(text, 10)
                value: vm.rtpPortMin
                enabled: !rtpRow.locked
                onValueModified: vm.rtpPortMin = value
            }
            Label { text: "-" }
            SpinBox {
                objectName: "rtpPortMax"
                from: 0; to: 65535; editable: true
                // A port is a number, not an amount: "10000", never "10,000".
                textFromValue: (value, locale) => String(value)
                valueFromText: (text, locale) => parseInt(text, 10)
                value: vm.rtpPortMax
                enabled: !rtpRow.locked
                onValueModified: vm.rtpPortMax = value
            }
            Item { Layout.fillWidth: true }
        }

        SectionHeader { text: "SRTP / Encryption" }
        SettingsRow {
            index: 0
            ColumnLayout {
                spacing: 2
                RowLayout {
                    Label { text: "SRTP Mode"; Layout.preferredWidth: 142 }
                    ComboBox {
                        objectName: "srtpMode"
                        model: vm.srtpModes
                        currentIndex: vm.srtpModeIndex
                        enabled: !vm.locks["network.srtp_mode"]
                        onActivated: i => vm.srtpModeIndex = i
                    }
                    LockMark { visible: !!vm.locks["network.srtp_mode"] }
                }
                Label {
                    text: "Accounts set up by your phone system use the encryption it chose"
                    font.pixelSize: Theme.fontSmall
                    color: Theme.secondaryText
                }
            }
            Item { Layout.fillWidth: true }
        }
        SettingsRow {
            index: 1
            visible: !vm.tlsVerifyEditable
            ColumnLayout {
                spacing: 2
                Label { objectName: "tlsAlwaysVerified"; text: "TLS certificate: always verified" }
                Label {
                    text: "A PBX with a self-signed certificate needs its certificate pinned or its CA added below"
                    font.pixelSize: Theme.fontSmall
                    color: Theme.secondaryText
                }
            }
            Item { Layout.fillWidth: true }
        }
        SettingsRow {
            index: 1
            visible: vm.tlsVerifyEditable
            Switch {
                objectName: "tlsVerify"
                checked: vm.tlsVerifyCertificate
                enabled: !vm.locks["network.tls_verify_certificate"]
                // The model decides: turning the check off waits for the confirmation.
                onToggled: { vm.requestTlsVerify(checked); checked = Qt.binding(() => vm.tlsVerifyCertificate) }
            }
            ColumnLayout {
                spacing: 2
                Label { text: "Verify TLS Certificate" }
                Label {
                    textFormat: Text.PlainText
                    text: vm.tlsVerifyCertificate ? "Validate server TLS certificate for SIP signaling"
                                                  : "Off: TLS servers are not checked; anyone on the path can pose as your PBX"
                    font.pixelSize: Theme.fontSmall
                    color: vm.tlsVerifyCertificate ? Theme.secondaryText : Theme.orangeText
                }
            }
            LockMark { visible: !!vm.locks["network.tls_verify_certificate"] }
            Item { Layout.fillWidth: true }
        }

        SettingsRow {
            objectName: "trustRow"
            index: 2
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                Label { text: "Added Trust" }
                Label {
                    objectName: "trustSummary"
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    Layout.fillWidth: true
                    text: vm.trustSummary
                    font.pixelSize: Theme.fontSmall
                    color: Theme.secondaryText
                }
                Label {
                    objectName: "trustPending"
                    visible: vm.trustPending
                    textFormat: Text.PlainText
                    text: "Not in use until you click Apply or Save; until then the trust saved before stays in use"
                    font.pixelSize: Theme.fontSmall
                    color: Theme.orangeText
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        id: caFile
                        objectName: "caFile"
                        placeholderText: "CA certificate file (PEM or DER)"
                        enabled: vm.trustEditable
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "addAuthority"
                        text: "Add CA"
                        enabled: vm.trustEditable && caFile.text.length > 0
                        onClicked: if (vm.addTrustedAuthority(caFile.text)) caFile.text = ""
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        id: pinField
                        objectName: "pinField"
                        placeholderText: "Server certificate SHA-256 fingerprint"
                        enabled: vm.trustEditable
                        Layout.fillWidth: true
                    }
                    Button {
                        objectName: "pinButton"
                        text: "Pin"
                        enabled: vm.trustEditable && pinField.text.length > 0
                        onClicked: if (vm.pinCertificate(pinField.text)) pinField.text = ""
                    }
                }
                Label {
                    objectName: "trustError"
                    visible: vm.trustError !== ""
                    text: vm.trustError
                    textFormat: Text.PlainText
                    color: Theme.redText
                    font.pixelSize: Theme.fontSmall
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "removeTrust"
                    visible: vm.pinnedCertificate !== "" || vm.trustedAuthority !== ""
                    enabled: vm.trustEditable
                    text: "Remove Added Trust"
                    onClicked: vm.removeTrust()
                }
            }
            LockMark { visible: !vm.trustEditable }
        }

        SectionHeader { text: "Other" }
        SettingsRow {
            index: 0
            Label { objectName: "keepAliveLabel"; text: vm.keepAliveLabel; textFormat: Text.PlainText; Layout.preferredWidth: 180 }
            SpinBox {
                objectName: "keepAlive"
                from: 10; to: 300; stepSize: 5
                value: vm.keepAliveInterval
                enabled: !vm.locks["network.keepalive_interval"]
                onValueModified: vm.keepAliveInterval = value
            }
            LockMark { visible: !!vm.locks["network.keepalive_interval"] }
            Item { Layout.fillWidth: true }
        }

        SectionHeader { text: "ICE / Connectivity" }
        SettingsRow {
            index: 0
            Switch {
                objectName: "iceEnabled"
                text: "Enable ICE"
                checked: vm.iceEnabled
                enabled: !vm.locks["network.ice_enabled"]
                onToggled: vm.iceEnabled = checked
                ToolTip.visible: hovered
                ToolTip.text: "Off by default. Most phone systems ignore it, and it makes call setup messages large enough to be dropped on some networks."
            }
            LockMark { visible: !!vm.locks["network.ice_enabled"] }
            Item { Layout.fillWidth: true }
        }

        SectionHeader { text: "Port Knocking" }
        Label {
            text: "Sends a single UDP packet before SIP register — useful for restrictive firewalls."
            font.pixelSize: Theme.fontCaption
            color: Theme.secondaryText
        }
        SettingsRow {
            index: 0
            Switch {
                objectName: "knockEnabled"
                text: "Enable Port Knocking"
                checked: vm.knockEnabled
                onToggled: vm.knockEnabled = checked
            }
            Item { Layout.fillWidth: true }
        }
        SettingsRow {
            index: 1
            Label { text: "Host"; Layout.preferredWidth: 150 }
            TextField { objectName: "knockHost"; text: vm.knockHost; enabled: vm.knockEnabled; onTextEdited: vm.knockHost = text; Layout.fillWidth: true }
        }
        SettingsRow {
            index: 2
            Label { text: "Port"; Layout.preferredWidth: 150 }
            SpinBox { objectName: "knockPort"; from: 0; to: 65535; editable: true; value: vm.knockPort; enabled: vm.knockEnabled; onValueModified: vm.knockPort = value }
            Item { Layout.fillWidth: true }
        }
        SettingsRow {
            index: 3
            Label { text: "Payload (ASCII or 0xHEX)"; Layout.preferredWidth: 150 }
            TextField { objectName: "knockPayload"; text: vm.knockPayload; enabled: vm.knockEnabled; onTextEdited: vm.knockPayload = text; Layout.fillWidth: true }
        }
        Item { implicitHeight: 16 }
    }

    Dialog {
        id: confirmTlsOff
        objectName: "confirmTlsOff"
        modal: true
        visible: vm.confirmingTlsOff
        anchors.centerIn: Overlay.overlay
        width: 420
        title: "Turn off certificate verification?"
        contentItem: Label {
            text: "Calls and passwords sent over TLS will go to any server that answers, without checking that it is your PBX. Only do this for a PBX you reach over a network you trust."
            wrapMode: Text.WordWrap
        }
        footer: DialogButtonBox {
            Button {
                text: "Keep Verifying"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                onClicked: vm.cancelTlsOff()
            }
            Button {
                objectName: "confirmTlsOffButton"
                text: "Turn Off"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                palette.buttonText: Theme.redText
                onClicked: vm.confirmTlsOff()
            }
        }
        onRejected: vm.cancelTlsOff()
    }
}
