// Client side of the extension's REST interface. The generated proxy
// (serverfunctions.js) makes one ServerFunctionExecutor per server class and
// calls executeMethod or getMethodURL for every server method.
//
// Connection information: one plain object, shared by every executor of a
// page so that they all use the same REST session.
//   {
//     urlPath:   "/scripts/OstrelHelper.dll", // the extension's script path
//     host:      "localhost",  // optional; empty: the page's own host and port
//     port:      8080,         // optional; used together with host
//     protocol:  "http:",      // optional; default: the page's protocol
//     sessionId: null          // REST session id; kept here by the executors
//   }
//
// Replies: executeMethod hands the parsed JSON reply to the callback, or
// returns it when there is none. A successful call gives {result: [...]},
// a failed one {error: "message"}; a reply that is not JSON gives
// {error: "<status> <reason>"}. The callback also gets the HTTP status.

"use strict";

function isArray(value) {
  return Array.isArray(value);
}

function ServerFunctionExecutor(className, connectionInfo) {
  this.className = className;
  this.connectionInfo = connectionInfo || {};
}

(function () {
  var bodyVerbs = { POST: true, PUT: true };
  var sessionExpiredStatus = 403;

  function pageLocation() {
    return typeof location !== "undefined" ? location : { protocol: "http:" };
  }

  function baseURL(info) {
    var path = String(info.urlPath || "").replace(/\/+$/, "");
    if (!info.host) return path;
    var protocol = info.protocol || pageLocation().protocol || "http:";
    var port = info.port !== undefined && info.port !== null && String(info.port) !== "" &&
      Number(info.port) >= 0 ? ":" + info.port : "";
    return protocol + "//" + info.host + port + path;
  }

  // One path segment. A segment of only dots would be resolved away by the
  // browser's URL parser (also when written %2E), so its dots travel as %u002E.
  function encodeSegment(text) {
    if (/^\.+$/.test(text) && text.length <= 2) return text.replace(/\./g, "%u002E");
    return encodeURIComponent(text);
  }

  function argumentText(value) {
    if (value === null || value === undefined) return "null";
    if (typeof value === "object") return JSON.stringify(value);
    return String(value);
  }

  function queryText(requestFilters) {
    var parts = [];
    if (requestFilters && typeof requestFilters === "object") {
      Object.keys(requestFilters).forEach(function (name) {
        parts.push(encodeURIComponent(name) + "=" + encodeURIComponent(argumentText(requestFilters[name])));
      });
    }
    return parts.length ? "?" + parts.join("&") : "";
  }

  function methodPath(executor, methodName, requestType, params) {
    var path = baseURL(executor.connectionInfo) + "/datasnap/rest/" +
      encodeSegment(executor.className) + "/" + encodeSegment(methodName);
    if (!bodyVerbs[requestType]) {
      (params || []).forEach(function (value) {
        path += "/" + encodeSegment(argumentText(value));
      });
    }
    return path;
  }

  // The id from a reply's "Pragma: dssession=ID,dssessionexpires=MS".
  function sessionFromPragma(pragma) {
    var match = /(?:^|[,\s])dssession=([^,\s]+)/.exec(pragma || "");
    return match ? match[1] : null;
  }

  function parseReply(xhr) {
    try {
      var value = JSON.parse(xhr.responseText);
      if (value !== null && typeof value === "object") return value;
    } catch (ignored) {
      // not JSON: described below
    }
    return { error: (xhr.status + " " + (xhr.statusText || "")).trim() };
  }

  ServerFunctionExecutor.prototype.getMethodURL = function (methodName, requestType, params, requestFilters) {
    var verb = String(requestType || "GET").toUpperCase();
    return [methodPath(this, methodName, verb, params) + queryText(requestFilters),
            this.connectionInfo.sessionId || null];
  };

  // An XMLHttpRequest for one call, opened with its headers and body, and the
  // reading of its reply (which also keeps the REST session id).
  function prepare(executor, methodName, verb, params, requestFilters, accept, asynchronous) {
    var info = executor.connectionInfo;
    var url = executor.getMethodURL(methodName, verb, params, requestFilters)[0];
    var xhr = new XMLHttpRequest();
    var body = null;

    xhr.open(verb, url, asynchronous);
    if (info.sessionId) xhr.setRequestHeader("Pragma", "dssession=" + info.sessionId);
    if (accept) xhr.setRequestHeader("Accept", accept);
    if (bodyVerbs[verb]) {
      // The server hands the elements of "_parameters" to the method's inputs in order.
      body = JSON.stringify({ _parameters: params || [] });
      xhr.setRequestHeader("Content-Type", "application/json; charset=utf-8");
    }

    function finish() {
      if (xhr.status === sessionExpiredStatus) {
        info.sessionId = null;
      } else {
        var id = sessionFromPragma(xhr.getResponseHeader("Pragma"));
        if (id) info.sessionId = id;
      }
      return parseReply(xhr);
    }

    return { xhr: xhr, body: body, finish: finish };
  }

  ServerFunctionExecutor.prototype.executeMethod = function (methodName, requestType, params, callback,
                                                              hasResult, requestFilters, accept) {
    var verb = String(requestType || "GET").toUpperCase();
    var asynchronous = typeof callback === "function";
    var call = prepare(this, methodName, verb, params, requestFilters, accept, asynchronous);

    if (asynchronous) {
      call.xhr.onreadystatechange = function () {
        if (call.xhr.readyState !== 4) return;
        var reply = call.finish();
        callback(reply, call.xhr.status, hasResult);
      };
      call.xhr.send(call.body);
      return undefined;
    }
    try {
      call.xhr.send(call.body);
    } catch (failure) {
      return { error: String(failure && failure.message || failure) };
    }
    return call.finish();
  };

  // Starts a call and reports on it while it goes, for long uploads. Every
  // handler of `events` is optional:
  //   progress(sent, total)  request bytes sent so far, of total
  //   done(reply, status)    a reply came, as executeMethod's callback gets it
  //   failed(reason)         none came: "network" (the connection failed or
  //                          the server closed it) or "aborted" (by abort())
  // Returns { abort: function }; after abort() only failed("aborted") follows.
  ServerFunctionExecutor.prototype.startMethod = function (methodName, requestType, params, events) {
    events = events || {};
    var verb = String(requestType || "GET").toUpperCase();
    var call = prepare(this, methodName, verb, params, null, null, true);
    var xhr = call.xhr;
    var ended = false;

    function end(handler, a, b) {
      if (ended) return;
      ended = true;
      if (typeof handler === "function") handler(a, b);
    }

    if (xhr.upload && typeof events.progress === "function") {
      xhr.upload.onprogress = function (event) {
        if (!ended && event.lengthComputable) events.progress(event.loaded, event.total);
      };
    }
    xhr.onload = function () { end(events.done, call.finish(), xhr.status); };
    xhr.onerror = function () { end(events.failed, "network"); };
    xhr.onabort = function () { end(events.failed, "aborted"); };
    xhr.send(call.body);
    return {
      abort: function () {
        if (ended) return;
        xhr.abort();
        end(events.failed, "aborted");
      },
    };
  };
})();
