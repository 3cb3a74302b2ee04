// The upload page: categories from /api/categories, the form sent to /api/upload as multipart/form-data.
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

  document.getElementById("date").value = today();
  loadCategories();
})();
