// The upload page: categories from /api/categories, the form sent to /api/upload as multipart/form-data.
// A phone can supply the file: /api/mobile/init gives a session and the QR code of its phone page, and
// the session's status, asked until it is completed, hands the phone's photo over once.
(function () {
  "use strict";
  const form = document.getElementById("upload-form");
  const category = document.getElementById("category");
  const result = document.getElementById("result");
  const submit = document.getElementById("submit");

  function show(text, ok) {
    result.textContent = "";
    result.className = "message " + (ok ? "ok" : "bad");
    if (typeof text === "string") {
      result.textContent = text;
    } else {
      result.appendChild(text);
    }
  }

  function today() {
    const now = new Date();
    const pad = (n) => String(n).padStart(2, "0");
    return now.getFullYear() + "-" + pad(now.getMonth() + 1) + "-" + pad(now.getDate());
  }

  async function loadCategories() {
    try {
      const answer = await fetch("/api/categories");
      const body = await answer.json();
      if (!body.success) throw new Error(body.error || "could not load categories");
      category.textContent = "";
      const placeholder = new Option("Choose a category", "");
      category.appendChild(placeholder);
      for (const entry of body.data) {
        category.appendChild(new Option(entry.name, entry.name));
      }
      category.dataset.loaded = "true";
    } catch (error) {
      category.textContent = "";
      category.appendChild(new Option("Other", "Other"));
      category.dataset.loaded = "true";
      show("Categories could not be loaded: " + error.message, false);
    }
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    submit.disabled = true;
    show("Uploading...", true);
    try {
      const answer = await fetch("/api/upload", { method: "POST", body: new FormData(form) });
      const body = await answer.json();
      if (!body.success) throw new Error(body.error || ("HTTP " + answer.status));
      const done = document.createElement("span");
      done.append("Document saved with control number ");
      const number = document.createElement("strong");
      number.id = "control-number";
      number.textContent = body.control_number;
      done.append(number, ". ");
      const link = document.createElement("a");
      link.href = "/documents";
      link.textContent = "Show the documents";
      done.append(link);
      show(done, true);
      form.reset();
      document.getElementById("date").value = today();
    } catch (error) {
      show("Upload failed: " + error.message, false);
    } finally {
      submit.disabled = false;
    }
  });

  const fileInput = document.getElementById("file");
  const phone = document.getElementById("phone");
  const phoneButton = document.getElementById("phone-button");
  const phoneQr = document.getElementById("phone-qr");
  const phoneState = document.getElementById("phone-state");
  let phoneTimer = null;

  function stopPhone() {
    clearTimeout(phoneTimer);
    phoneTimer = null;
    delete phone.dataset.session;
  }

  // One question at a time: the photo is handed out only once, so no second answer may overtake it.
  async function askPhone(sessionId) {
    if (phone.dataset.session !== sessionId) return;
    try {
      const answer = await fetch("/api/mobile/status/" + sessionId);
      const body = await answer.json();
      if (phone.dataset.session !== sessionId) return;
      if (!body.success) {
        stopPhone();
        phoneState.textContent = "The phone upload ended: " + (body.error || ("HTTP " + answer.status));
        return;
      }
      if (body.status === "completed") {
        stopPhone();
        const bytes = Uint8Array.from(atob(body.file_content), (c) => c.charCodeAt(0));
        const name = body.filename.split(/[\\/]/).pop() || "photo.jpg";
        const transfer = new DataTransfer();
        transfer.items.add(new File([bytes], name));
        fileInput.files = transfer.files;
        phone.classList.add("hidden");
        show("Received " + name + " from the phone.", true);
        return;
      }
    } catch (error) {
      // A lost answer is asked for again.
    }
    phoneTimer = setTimeout(() => askPhone(sessionId), 1500);
  }

  phoneButton.addEventListener("click", async () => {
    stopPhone();
    phoneButton.disabled = true;
    try {
      const answer = await fetch("/api/mobile/init");
      const body = await answer.json();
      if (!body.success) throw new Error(body.error || ("HTTP " + answer.status));
      phoneQr.src = body.qr_code;
      phone.dataset.session = body.session_id;
      phoneState.textContent = "Waiting for the phone...";
      phone.classList.remove("hidden");
      phoneTimer = setTimeout(() => askPhone(body.session_id), 1500);
    } catch (error) {
      show("The phone upload could not start: " + error.message, false);
    } finally {
      phoneButton.disabled = false;
    }
  });

  document.getElementById("date").value = today();
  loadCategories();
})();
