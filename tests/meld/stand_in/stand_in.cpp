/*
 * Serves one published object over Qt WebChannel on a loopback WebSocket and reports its activity
 * on stdout, where a test reads it. A client's text passes through its transport into the channel,
 * which invokes the object's command method; a recording command then has the recorder copy a
 * ready-made sample into the clip folder in timed parts. The callbacks share one event loop, so
 * the recorder's file and offset need no lock. The sample must exist before the server starts
 * listening.
 */
#include "stand_in.h"

#include <sys/prctl.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebChannel>
#include <QWebSocketServer>
#include <csignal>
#include <cstdio>

namespace {

// Flushes each line because stdout to a pipe is block-buffered, and a waiting test would not see
// it in time. MeldStandIn filters on the leading word, so changing "recv ", "command ", "clip " or
// "listening " breaks its lookups.
void say(const QString& line) {
  std::fprintf(stdout, "%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

// A few seconds of test picture and tone, made by FFmpeg.
QByteArray make_sample(int seconds, QString* error) {
  QTemporaryDir tmp;
  const QString out = tmp.filePath("sample.mp4");
  QProcess ffmpeg;
  ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
  ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel",
                          "error",        "-y",
                          "-f",           "lavfi",
                          "-i",           "testsrc=size=320x240:rate=25",
                          "-f",           "lavfi",
                          "-i",           "sine=frequency=440:sample_rate=44100",
                          "-t",           QString::number(seconds),
                          "-c:v",         "libx264",
                          "-preset",      "ultrafast",
                          "-pix_fmt",     "yuv420p",
                          "-c:a",         "aac",
                          "-shortest",    out});
  if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
    *error = "ffmpeg failed: " + QString::fromUtf8(ffmpeg.readAll());
    return {};
  }
  QFile f(out);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = "cannot read " + out;
    return {};
  }
  // The bytes must be in memory before returning, since the temporary folder is deleted along with
  // tmp.
  return f.readAll();
}

}  // namespace

WebSocketTransport::WebSocketTransport(QWebSocket* socket)
    : QWebChannelAbstractTransport(socket), socket_(socket) {
  connect(socket_, &QWebSocket::textMessageReceived, this, &WebSocketTransport::onText);
  // The transport is a child of the socket, so deleting the socket on disconnect frees both;
  // deleteLater waits until the signal's handlers have returned.
  connect(socket_, &QWebSocket::disconnected, socket_, &QObject::deleteLater);
}

WebSocketTransport::~WebSocketTransport() = default;

void WebSocketTransport::sendMessage(const QJsonObject& message) {
  const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
  say("send " + text);
  socket_->sendTextMessage(text);
}

void WebSocketTransport::onText(const QString& text) {
  say("recv " + text);
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) {
    say("bad message: " + error.errorString());
    return;
  }
  // Passing this transport along lets the channel send its reply to the socket the request came
  // from.
  emit messageReceived(doc.object(), this);
}

Recorder::Recorder(QString clips_dir, QByteArray sample, int step_ms, QObject* parent)
    : QObject(parent),
      clips_dir_(std::move(clips_dir)),
      sample_(std::move(sample)),
      step_ms_(step_ms) {}

void Recorder::record(int seconds) {
  if (clips_dir_.isEmpty() || sample_.isEmpty()) return;
  // A non-null file_ marks a clip in progress until its last part is written; a second request in
  // that time is dropped, not queued.
  if (file_) {
    say("busy: a clip is still being written");
    return;
  }
  QDir().mkpath(clips_dir_);
  const QString name = QString("Meld Clip %1 %2s %3.mp4")
                           .arg(QDateTime::currentDateTime().toString("yyyy-MM-dd hh-mm-ss"))
                           .arg(seconds)
                           .arg(++count_);
  file_ = std::make_unique<QFile>(QDir(clips_dir_).filePath(name));
  if (!file_->open(QIODevice::WriteOnly)) {
    say("cannot write " + file_->fileName());
    file_.reset();
    return;
  }
  written_ = 0;
  writeNextPart();
}

void Recorder::writeNextPart() {
  // The extra byte keeps it to at most four parts: 1000 bytes go out as 251, 251, 251 and 247,
  // with three pauses between them. Flushing after each write makes the growing size visible to
  // whoever watches the folder.
  const qsizetype part = sample_.size() / 4 + 1;
  const qsizetype n = std::min(part, sample_.size() - written_);
  file_->write(sample_.constData() + written_, n);
  file_->flush();
  written_ += n;
  if (written_ < sample_.size()) {
    QTimer::singleShot(step_ms_, this, &Recorder::writeNextPart);
    return;
  }
  file_->close();
  // Printed only after closing, so a test that sees the clip line finds the file at its full size.
  say("clip " + file_->fileName());
  file_.reset();
}

MeldBasic::MeldBasic(Recorder* recorder, QObject* parent) : QObject(parent), recorder_(recorder) {}

void MeldBasic::sendCommand(const QString& command) {
  run(command, {});
}

void MeldFull::sendCommandWithArgs(const QString& command, const QVariantList& args) {
  run(command, args);
}

void MeldBasic::run(const QString& command, const QVariantList& args) {
  say("command " + command + " " +
      QString::fromUtf8(
          QJsonDocument(QJsonArray::fromVariantList(args)).toJson(QJsonDocument::Compact)));
  emit commandReceived(command);
  if (command != "meld.recordClip") return;
  // Without arguments the length is 30; a first argument that does not convert gives 0. The number
  // only ends up in the file name, as the video's real length comes from --clip-seconds.
  const int seconds = args.isEmpty() ? 30 : args.first().toInt();
  // Answer first, then record, as a recorder working in the background would.
  QTimer::singleShot(0, recorder_, [this, seconds] { recorder_->record(seconds); });
}

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test that started it
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription("Meld Studio stand-in: Qt WebChannel over WebSocket");
  parser.addHelpOption();
  parser.addOptions({
      {"port", "Port on 127.0.0.1; 0 lets the system pick one.", "port", "0"},
      {"clips-dir", "Folder that recorded clips go to.", "folder"},
      {"object", "Name the object is published under.", "name", "meld"},
      {"basic", "Publish sendCommand only, without sendCommandWithArgs."},
      {"clip-seconds", "Length of the video written for each clip.", "seconds", "2"},
      {"step-ms", "Pause between the parts of a clip being written.", "ms", "150"},
  });
  parser.process(app);

  QByteArray sample;
  const QString clips_dir = parser.value("clips-dir");
  if (!clips_dir.isEmpty()) {
    QString error;
    sample = make_sample(parser.value("clip-seconds").toInt(), &error);
    if (sample.isEmpty()) {
      std::fprintf(stderr, "%s\n", error.toUtf8().constData());
      return 1;
    }
  }
  // Declared before the objects that depend on it: locals are destroyed in reverse, so the channel
  // goes first, then the server, the published object and the recorder.
  Recorder recorder(clips_dir, sample, parser.value("step-ms").toInt());
  std::unique_ptr<MeldBasic> meld = parser.isSet("basic") ? std::make_unique<MeldBasic>(&recorder)
                                                          : std::make_unique<MeldFull>(&recorder);

  QWebSocketServer server("meld-stand-in", QWebSocketServer::NonSecureMode);
  if (!server.listen(QHostAddress::LocalHost, parser.value("port").toUShort())) {
    std::fprintf(stderr, "cannot listen: %s\n", server.errorString().toUtf8().constData());
    return 1;
  }
  QWebChannel channel;
  channel.registerObject(parser.value("object"), meld.get());
  QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
    while (QWebSocket* socket = server.nextPendingConnection()) {
      channel.connectTo(new WebSocketTransport(socket));
    }
  });
  // Reports the port actually bound, which matters with the default 0, where the system chooses
  // it.
  say(QString("listening %1").arg(server.serverPort()));
  return app.exec();
}
