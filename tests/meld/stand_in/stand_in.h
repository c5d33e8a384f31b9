// Meld Studio as the tests see it: a WebSocket server on 127.0.0.1 that serves
// Qt WebChannel with one published object. Its "meld.recordClip" command writes
// a short MP4 into the clip folder, growing for a moment before it is final.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QWebChannelAbstractTransport>
#include <QWebSocket>
#include <memory>

// Carries WebChannel messages over one WebSocket as JSON text, and prints every
// text that arrives ("recv {text}") so that tests can see the exact wire format.
class WebSocketTransport : public QWebChannelAbstractTransport {
  Q_OBJECT
 public:
  explicit WebSocketTransport(QWebSocket* socket);
  ~WebSocketTransport() override;
  void sendMessage(const QJsonObject& message) override;

 private:
  void onText(const QString& text);
  QWebSocket* socket_;
};

// Writes clips: a copy of a prepared MP4, a quarter of it at a time.
class Recorder : public QObject {
  Q_OBJECT
 public:
  Recorder(QString clips_dir, QByteArray sample, int step_ms, QObject* parent = nullptr);
  void record(int seconds);

 private:
  void writeNextPart();
  QString clips_dir_;
  QByteArray sample_;
  int step_ms_;
  int count_ = 0;
  std::unique_ptr<QFile> file_;
  qsizetype written_ = 0;
};

// The published object when Meld knows only the plain command.
class MeldBasic : public QObject {
  Q_OBJECT
 public:
  explicit MeldBasic(Recorder* recorder, QObject* parent = nullptr);
  Q_INVOKABLE void sendCommand(const QString& command);

 signals:
  void commandReceived(const QString& command);

 protected:
  void run(const QString& command, const QVariantList& args);
  Recorder* recorder_;
};

// The published object with commands that take arguments too.
class MeldFull : public MeldBasic {
  Q_OBJECT
 public:
  using MeldBasic::MeldBasic;
  Q_INVOKABLE void sendCommandWithArgs(const QString& command, const QVariantList& args);
};
