// The diagnostics page's controls: the settings sections open and close, and the forms build the
// requests of the registration, gather and download plug-ins.

function toggle_visibility(id) {
  var section = document.getElementById(id);
  if (!section) {
    return;
  }
  var bodies = section.getElementsByClassName("settingsectionbody");
  for (var i = 0; i < bodies.length; i++) {
    bodies[i].style.display = bodies[i].style.display == "none" ? "block" : "none";
  }
}

function setDisabled(form, names, disabled) {
  for (var i = 0; i < names.length; i++) {
    if (form.elements[names[i]]) {
      form.elements[names[i]].disabled = disabled;
    }
  }
}

function checkedValue(form, name) {
  var choices = form.elements[name];
  if (!choices) {
    return "";
  }
  if (choices.length === undefined) {
    return choices.checked ? choices.value : "";
  }
  for (var i = 0; i < choices.length; i++) {
    if (choices[i].checked) {
      return choices[i].value;
    }
  }
  return "";
}

function fieldValue(form, name) {
  var field = form.elements[name];
  return field && !field.disabled ? field.value : "";
}

function disableSingleComputerFields(form) {
  setDisabled(form, ["ActionID", "ReportNum1", "ReportNum2"], true);
}

function enableSingleComputerAcionIDField(form) {
  setDisabled(form, ["ReportNum1", "ReportNum2"], true);
  setDisabled(form, ["ActionID"], false);
}

function enableSingleComputerResendReportFields(form) {
  setDisabled(form, ["ActionID"], true);
  setDisabled(form, ["ReportNum1", "ReportNum2"], false);
}

// Fills the hidden fields of the submitting form from the single-computer choices: "IsDescendant"
// and "FetchCommands" are request types of their own, every other choice a "NotifyClient" body.
function singleComputerClientRegisterRequest(form) {
  var source = document.getElementById("SingleComputerRequestsForm");
  var body = checkedValue(source, "Body");
  var requestType = body == "IsDescendant" || body == "FetchCommands" ? body : "NotifyClient";
  form.elements["RequestType"].value = requestType;
  form.elements["Body"].value = requestType == "NotifyClient" ? body : "";
  form.elements["ComputerID"].value = fieldValue(source, "ComputerID");
  if (body == "DownloadAvailable") {
    form.elements["Argument"].value = fieldValue(source, "ActionID");
    form.elements["Argument2"].value = "";
  } else if (body == "ResendReport") {
    form.elements["Argument"].value = fieldValue(source, "ReportNum1");
    form.elements["Argument2"].value = fieldValue(source, "ReportNum2");
  } else {
    form.elements["Argument"].value = "";
    form.elements["Argument2"].value = "";
  }
  return true;
}

function disableAllComputerFields(form) {
  setDisabled(form, ["ActionID"], true);
}

function enableAllComputerDownloadAvailableFields(form) {
  setDisabled(form, ["ActionID"], false);
}

function allComputerClientRegisterRequest(form) {
  var source = document.getElementById("AllComputerRequestsForm");
  var body = checkedValue(source, "Body");
  form.elements["RequestType"].value = "NotifyAllClients";
  form.elements["Body"].value = body;
  form.elements["Argument"].value = body == "DownloadAvailable" ? fieldValue(source, "ActionID") : "";
  form.elements["Argument2"].value = "";
  return true;
}

function disableCRCandRequest(form) {
  setDisabled(form, ["version", "useCRC"], true);
}

function enableCRCandRequest(form) {
  setDisabled(form, ["version", "useCRC"], false);
}

// Sends the gather request that the chosen request type names; the form's own submission is
// replaced by it.
function requestGatherSiteRequest(form) {
  if (window.event) {
    window.event.preventDefault();
  }
  var body = checkedValue(form, "Body");
  var url = form.elements["url"].value;
  var base = form.getAttribute("action");
  var target;
  if (body == "GatherLatestVersion") {
    target = base + "/-gatherlatest?url=" + encodeURIComponent(url);
  } else if (body == "GatherSpecifiedVersion") {
    target = base + "/-gatherversion?url=" + encodeURIComponent(url) + "&version=" +
        encodeURIComponent(form.elements["version"].value) + "&useCRC=" +
        encodeURIComponent(form.elements["useCRC"].value);
  } else if (body == "SiteContents" || body == "GetCurrentVersion" || body == "GetParentsVersion") {
    target = base + "/-report?url=" + encodeURIComponent(url) + "&Body=" + encodeURIComponent(body);
  } else {
    target = base;
  }
  window.location.href = target;
}

// Asks the relay for one indexed download of an action: its path below the downloads folder.
function addRequestDownloadID(form) {
  var actionID = form.elements["ActionID"].value;
  var urlID = form.elements["UrlID"].value;
  if (actionID === "" || urlID === "") {
    return;
  }
  window.location.href = form.getAttribute("action") + "qzmirror/downloads/" +
      encodeURIComponent(actionID) + "/" + encodeURIComponent(urlID);
}

// Empties the two query queues on the relay (same-origin POST with the session cookie), then
// shows the page again by a GET: reloading the page that the login's POST answered would post
// the used login form again.
function queryChannelEmptyQueues() {
  var request = new XMLHttpRequest();
  request.open("POST", "/cgi-bin/qzenterprise/RelayDiagnostics.exe/cleanQC");
  request.onloadend = function () {
    window.location.replace(window.location.href);
  };
  request.send("");
}
